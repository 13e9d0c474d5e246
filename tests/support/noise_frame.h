// Frames of unrelated bytes for the transform suites, so that any pixel taken from the wrong place
// shows, and the byte that marks memory a drawing must leave alone. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint8_t UNTOUCHED = 0xA5;

// width x height BGR24 pixels of a xorshift sequence started from seed.
std::vector<uint8_t> make_frame(int width, int height, uint32_t seed);
