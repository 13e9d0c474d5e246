/*
 * Runs adb to start its server, then reads the device listing line by line through the caller's
 * buffer, folding each line into a running outcome until the listing decides it. A ready device
 * gets its port forwarded on loopback. An offline device gets the adb server killed, then a
 * message. Every other outcome only shows its message.
 */
#include "link/usb_link.h"

#include <cstdio>

#include "link/adb_listing.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace {

// Returns without a box for USB_DEVICE_READY and for any value outside the four listed cases.
void show_result_message(UsbLinkResult result)
{
    char text[512];
    // Only a missing adb raises the icon to a warning; the three device cases keep the information
    // icon under an "Error" title.
    int icon = MESSAGE_ICON_INFORMATION;
    switch (result) {
    case USB_ADB_NOT_FOUND:
        std::snprintf(text, sizeof text, "%s",
                      "ADB executable not found. Did you move QuillvexApp.exe from the install folder?");
        icon = MESSAGE_ICON_WARNING;
        break;
    case USB_NO_DEVICE:
        std::snprintf(text, sizeof text, "%s%s%s", "Unable to detect any devices.\nPlease refer to the FAQ at ",
                      PRODUCT_WEB_HOST, " for manual USB set-up info.");
        break;
    case USB_EMPTY_LIST:
        std::snprintf(text, sizeof text, "%s%s",
                      "No devices detected.\nPlease ensure you have manufacturer device drivers installed and "
                      "\"USB Debugging\" is enabled on the phone.\nMore info available in FAQ at ",
                      PRODUCT_WEB_HOST);
        break;
    case USB_DEVICE_OFFLINE:
        std::snprintf(text, sizeof text, "%s%s",
                      "Device is offline.\nPlease disable, then re-enable \"USB Debugging\" under "
                      "Applications->Development on the device.\nMore info available in FAQ at ",
                      PRODUCT_WEB_HOST);
        break;
    default:
        return;
    }
    show_message_box(text, "Error", icon);
}

}  // namespace

UsbLinkResult prepare_usb_link(char* line_buffer, int port)
{
    run_command(ADB_START_SERVER_COMMAND);
    CommandOutput* listing = start_command_output(ADB_DEVICES_COMMAND);
    if (!listing)
        return USB_ADB_NOT_FOUND;
    // Starting here means a listing that yields no line at all ends as USB_ADB_NOT_FOUND and shows
    // the adb message, unlike a listing that can't start.
    UsbLinkResult result = USB_ADB_NOT_FOUND;
    while (read_command_output_line(listing, line_buffer, USB_LINE_BUFFER_CHARS)) {
        // Each line is combined with the outcome so far, so which result wins depends on line
        // order.
        result = next_listing_result(result, line_buffer);
        if (listing_decided(result))
            break;
    }
    // Waits for adb to end also when the listing was not read to its end.
    finish_command_output(listing);

    switch (result) {
    case USB_DEVICE_READY: {
        // Only a number goes into the command line, so no setting can change what it runs.
        std::snprintf(line_buffer, USB_LINE_BUFFER_CHARS, ADB_FORWARD_COMMAND_FORMAT, port, port);
        run_command(line_buffer);
        break;
    }
    case USB_DEVICE_OFFLINE:
        run_command(ADB_KILL_SERVER_COMMAND);
        show_result_message(result);
        break;
    default:
        show_result_message(result);
        break;
    }
    return result;
}
