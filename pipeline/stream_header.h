// The five-byte stream header that opens every video session, and the verdict on it.
//
// Pure functions on the bytes as they came off the connection; no state, any thread. The source
// size is also bounded here, since every buffer of a session is sized from it in 32-bit arithmetic.
#pragma once

#include <cstdint>

// Largest source width and height taken. Phones send a few megapixels at most; 4096 on a side keeps
// every session buffer (at most 4096 x 4096 x 3 / 2 + one chunk + padding) far inside a signed 32-bit
// size and inside the scaler's own limits. Larger sizes are refused like a zero size.
constexpr int MAX_SOURCE_SIDE = 4096;

enum HeaderVerdict {
    HEADER_ACCEPTED = 0,
    HEADER_BAD_SIZE,      // "Invalid data stream!"; the mode byte is not read
    HEADER_OLD_PHONE_APP, // the phone needs an update
    HEADER_NEW_PHONE_APP, // this client may need an update
};

struct StreamHeader {
    int width = 0;   // 0 to 65,535
    int height = 0;  // 0 to 65,535
    int mode = 0;    // the mode byte, signed; STREAM_RAW_NV21 for the older raw modes 1 and 7 once accepted
};

// Reads the header and judges it. On HEADER_BAD_SIZE only width and height are set; otherwise mode
// holds the byte as sent, or 13 when the older raw modes 1 and 7 are accepted.
HeaderVerdict parse_stream_header(const uint8_t* bytes, StreamHeader* header);

// The message of a refused header; null for HEADER_ACCEPTED.
const char* header_verdict_message(HeaderVerdict verdict);
