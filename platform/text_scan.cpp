/*
 * Splits in-memory text into lines and reads signed decimal numbers from it. The only state is the
 * caller's position.
 */
#include "platform/text_scan.h"

#include <climits>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_white_space_char(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool next_text_line(const char* bytes, int size, int* position, char* line, int capacity)
{
    if (*position >= size)
        return false;
    int length = 0;
    // The loop stops at capacity - 1 bytes so the terminator always fits. The rest of a longer
    // line comes back on the next call.
    while (*position < size && length < capacity - 1) {
        char c = bytes[(*position)++];
        line[length++] = c;
        if (c == '\n')
            break;
    }
    line[length] = '\0';
    return true;
}

ScannedNumber scan_decimal(const char* text)
{
    ScannedNumber number;
    while (is_white_space_char(*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (!is_digit(*text))
        return number;
    uint32_t magnitude = 0;
    long long held = 0;  // stops one past INT_MAX, enough to tell INT_MIN from an overflow
    for (; is_digit(*text); ++text) {
        int digit = *text - '0';
        // magnitude wraps modulo 2^32, so "4294967297" gives low_bits 1.
        magnitude = magnitude * 10u + static_cast<uint32_t>(digit);
        held = held * 10 + digit;
        if (held > static_cast<long long>(INT_MAX) + 1)
            held = static_cast<long long>(INT_MAX) + 1;
    }
    number.end = text;
    number.low_bits = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    if (negative)
        held = -held;
    // "-2147483648" keeps held at INT_MAX + 1 and turns it into INT_MIN. "2147483648" without a
    // sign gives INT_MAX, and so does any longer run of digits.
    number.saturated = static_cast<int>(held > INT_MAX ? INT_MAX : held);
    return number;
}
