#include "pipeline/jpeg_images.h"

namespace {

constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t START_OF_IMAGE = 0xD8;
constexpr uint8_t END_OF_IMAGE = 0xD9;

// Codes after 0xFF that stand alone, with no length: stuffing, TEM and the restart markers.
bool stands_alone(uint8_t code)
{
    return code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

}  // namespace

JpegFind find_jpeg_image(const uint8_t* bytes, int size, int* start, int* end)
{
    int at = 0;
    while (at + 1 < size && !(bytes[at] == MARKER && bytes[at + 1] == START_OF_IMAGE))
        at++;
    if (at + 1 >= size) {
        *start = size;
        *end = size;
        return JPEG_NO_START;
    }
    *start = at;
    *end = size;
    // Positions are 64-bit so that a hostile segment length can never wrap them.
    int64_t scan = at + 2;
    while (scan + 1 < size) {
        if (bytes[scan] != MARKER) {
            scan++;
            continue;
        }
        uint8_t code = bytes[scan + 1];
        if (code == MARKER) {  // fill byte before a marker
            scan++;
            continue;
        }
        if (code == END_OF_IMAGE) {
            *end = static_cast<int>(scan + 2);
            return JPEG_COMPLETE;
        }
        if (code == START_OF_IMAGE) {
            *end = static_cast<int>(scan);
            return JPEG_CUT_SHORT;
        }
        if (stands_alone(code) || code < 0xC0) {
            scan += 2;
            continue;
        }
        // A marker segment: its two length bytes count themselves.
        if (scan + 3 >= size)
            return JPEG_INCOMPLETE;
        int length = (bytes[scan + 2] << 8) | bytes[scan + 3];
        scan += length < 2 ? 2 : 2 + length;
    }
    return JPEG_INCOMPLETE;
}
