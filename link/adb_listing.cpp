#include "link/adb_listing.h"

#include <cstring>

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
    return USB_NO_DEVICE;
}

int listing_decided(UsbLinkResult result)
{
    return result == USB_DEVICE_OFFLINE || result == USB_DEVICE_READY;
}

UsbLinkResult classify_adb_listing(const char* bytes, int size)
{
    UsbLinkResult result = USB_ADB_NOT_FOUND;
    char line[USB_LINE_BUFFER_CHARS];
    int position = 0;
    while (position < size) {
        int length = 0;
        while (position < size && length < USB_LINE_BUFFER_CHARS - 1) {
            char c = bytes[position++];
            line[length++] = c;
            if (c == '\n')
                break;
        }
        line[length] = '\0';
        result = next_listing_result(result, line);
        if (listing_decided(result))
            break;
    }
    return result;
}
