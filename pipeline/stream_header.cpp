/*
 * Parses the stream header's size and mode into a verdict, and maps each verdict to its message,
 * which is null when the header is accepted.
 */
#include "pipeline/stream_header.h"

#include "pipeline/stream_state.h"

HeaderVerdict parse_stream_header(const uint8_t* bytes, StreamHeader* header)
{
    // Width and height are big-endian 16-bit values; bytes 0x01 and 0x40 give 320.
    header->width = (bytes[0] << 8) | bytes[1];
    header->height = (bytes[2] << 8) | bytes[3];
    if (header->width == 0 || header->height == 0 || header->width > MAX_SOURCE_SIDE ||
        header->height > MAX_SOURCE_SIDE)
        return HEADER_BAD_SIZE;
    // The mode byte is read as signed, so bytes of 128 and above become negative and fall to the
    // default case as an old app.
    header->mode = static_cast<int8_t>(bytes[4]);
    switch (header->mode) {
    case STREAM_RAW_NV21:
    case STREAM_H263:
    case STREAM_MJPEG:
        return HEADER_ACCEPTED;
    case 1:
    case 7:
        // Raw frames from older phone apps, which only ever sent small ones.
        if (header->width >= 400)
            return HEADER_OLD_PHONE_APP;
        // These legacy raw modes are turned into STREAM_RAW_NV21, so callers see one raw mode.
        header->mode = STREAM_RAW_NV21;
        return HEADER_ACCEPTED;
    default:
        return header->mode >= 16 ? HEADER_NEW_PHONE_APP : HEADER_OLD_PHONE_APP;
    }
}

const char* header_verdict_message(HeaderVerdict verdict)
{
    switch (verdict) {
    case HEADER_ACCEPTED:
        return nullptr;
    case HEADER_BAD_SIZE:
        return "Invalid data stream!";
    case HEADER_NEW_PHONE_APP:
        return "Invalid App version! You may need to update this client.";
    case HEADER_OLD_PHONE_APP:
        break;
    }
    // HEADER_OLD_PHONE_APP and any unlisted verdict end here.
    return "Invalid App version! You need to update Quillvex on your phone.";
}
