// Any bytes as an adb device listing: the classification never overruns and gives one of the five
// results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/adb_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int length = size > 1 << 20 ? 1 << 20 : static_cast<int>(size);
    UsbLinkResult result = classify_adb_listing(reinterpret_cast<const char*>(data), length);
    switch (result) {
    case USB_ADB_NOT_FOUND:
    case USB_NO_DEVICE:
    case USB_EMPTY_LIST:
    case USB_DEVICE_OFFLINE:
    case USB_DEVICE_READY:
        return 0;
    }
    std::abort();
}
