// The reading of the adb device listing, apart from running adb: which `UsbLinkResult` a listing
// gives. Pure functions; any thread.
#pragma once

#include "link/usb_link.h"

// The result after one more line of the listing (a piece of at most USB_LINE_BUFFER_CHARS - 1
// characters, terminated), given the result so far; start from USB_ADB_NOT_FOUND.
UsbLinkResult next_listing_result(UsbLinkResult result, const char* line);

// 1 when the result is decided and the rest of the listing is not read (an offline or ready device).
int listing_decided(UsbLinkResult result);

// The result of a whole listing of size bytes, cut into lines as the stream read does: pieces of at
// most USB_LINE_BUFFER_CHARS - 1 bytes up to and including a line end, each seen up to a zero byte.
UsbLinkResult classify_adb_listing(const char* bytes, int size);
