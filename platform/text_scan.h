// Text read the way the C runtime reads it, over bytes already in memory: lines as a line-by-line
// read cuts them, and decimal numbers as the runtime's conversion reads them. The settings file, the
// adb listing and the dialog's edits all go through these, so they agree on every odd input.
//
// Pure functions; any thread, no shared state.
#pragma once

#include <cstdint>

// White space as the runtime's isspace sees it in the C locale.
bool is_white_space_char(char c);

// The next line as a line-by-line read of `capacity` bytes gives it: at most capacity - 1 bytes, up
// to and including the line end, terminated (a zero byte inside ends its text there). Advances
// *position; false when nothing is left.
bool next_text_line(const char* bytes, int size, int* position, char* line, int capacity);

// A decimal number: white space, an optional sign and the digits that follow.
struct ScannedNumber {
    const char* end = nullptr;  // the character after the digits; null when no digit stands there
    int32_t low_bits = 0;       // the value kept to its low 32 bits, as a 32-bit field stores it
    int saturated = 0;          // the value held within the int range instead of overflowing
};

// Scans `text` (terminated). Without a digit, end is null and both values are 0.
ScannedNumber scan_decimal(const char* text);
