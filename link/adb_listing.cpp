/*
 * Turns the adb device listing into a UsbLinkResult line by line: a header line sets the
 * empty-list state, the first line after it may mark an offline or ready device, and
 * classify_adb_listing stops reading once one of those two is reached.
 */
#include "link/adb_listing.h"

#include <cstring>

#include "platform/text_scan.h"

UsbLinkResult next_listing_result(UsbLinkResult result, const char* line)
{
    if (std::strstr(line, "List of"))
        return USB_EMPTY_LIST;
    // Only the first line after a header tells a device apart from none.
    if (result == USB_EMPTY_LIST) {
        if (std::strstr(line, "offline"))
            return USB_DEVICE_OFFLINE;
        if (std::strstr(line, "device") && !std::strstr(line, "??????"))
            return USB_DEVICE_READY;
    }
    // Any other line gives no device, so a header seen again later starts the decision over.
    return USB_NO_DEVICE;
}

int listing_decided(UsbLinkResult result)
{
    return result == USB_DEVICE_OFFLINE || result == USB_DEVICE_READY;
}

UsbLinkResult classify_adb_listing(const char* bytes, int size)
{
    // A listing with no lines at all keeps this starting result.
    UsbLinkResult result = USB_ADB_NOT_FOUND;
    char line[USB_LINE_BUFFER_CHARS];
    int position = 0;
    while (next_text_line(bytes, size, &position, line, USB_LINE_BUFFER_CHARS)) {
        result = next_listing_result(result, line);
        if (listing_decided(result))
            break;
    }
    return result;
}
