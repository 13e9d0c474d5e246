/*
 * Fills a BGR24 frame with the top byte of each step of a 13/17/5 xorshift, whose start is the
 * seed passed through a multiplicative hash.
 */
#include "tests/support/noise_frame.h"

#include <cstddef>

std::vector<uint8_t> make_frame(int width, int height, uint32_t seed)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : frame) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return frame;
}
