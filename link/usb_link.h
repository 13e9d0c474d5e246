// The USB link through the adb tool: start its server, list the attached devices, tell the user
// what is wrong when no device is ready, and forward the settings' port on loopback to the same port
// on the phone when one is.
//
// `prepare_usb_link` runs on the user-interface thread (the dialog's Connect, USB method only) and
// blocks it until every adb command it runs has ended. The port to forward is the caller's.
#pragma once

#include <cstdint>

enum UsbLinkResult : int32_t {
    USB_ADB_NOT_FOUND = 0,   // the listing gave no line, or could not be started
    USB_NO_DEVICE = 1,       // no device decided it; the last line was not the list header
    USB_EMPTY_LIST = 2,      // the list header was the last line
    USB_DEVICE_OFFLINE = 4,  // the first line after the header names an offline device
    USB_DEVICE_READY = 8,    // the first line after the header names a ready device
};

// The size of the caller's line buffer.
constexpr int USB_LINE_BUFFER_CHARS = 64;

// The host name of the product's web site, named in the messages that point the user to the FAQ.
constexpr const char* PRODUCT_WEB_HOST = "quillvex.example";

// The adb tool, below the current folder, and its four command lines.
constexpr const char* ADB_START_SERVER_COMMAND = "./adb/adb start-server";
constexpr const char* ADB_DEVICES_COMMAND = "./adb/adb devices";
constexpr const char* ADB_KILL_SERVER_COMMAND = "./adb/adb kill-server";
constexpr const char* ADB_FORWARD_COMMAND_FORMAT = "./adb/adb forward tcp:%d tcp:%d";

// Prepares the link and returns its outcome; the dialog goes on only with USB_DEVICE_READY. Every
// other outcome but a listing that can't be started shows its message first. line_buffer
// (USB_LINE_BUFFER_CHARS bytes) is overwritten: the listing is read through it, and with a ready
// device it holds the forward command line afterwards, which forwards `port` to the same port.
UsbLinkResult prepare_usb_link(char* line_buffer, int port);
