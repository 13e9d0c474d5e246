// Cutting an AMR-NB stream into frames. The phone sends frames back to back in the octet-aligned
// storage layout: a header byte whose bits 3 to 6 give the frame type (its other bits are not looked
// at), then the speech bits of that type padded to whole bytes. Pure functions of the bytes; any
// thread.
#pragma once

#include <cstdint>

// The longest frame: 12.2 kbit/s speech with its header byte.
constexpr int AMR_MAX_FRAME_BYTES = 32;
// What the decoder delivers for a frame of any type: 160 samples of 16 bits.
constexpr int AMR_FRAME_PCM_BYTES = 320;

// Bytes of the frame that begins with header, header included: 1 to AMR_MAX_FRAME_BYTES.
int amr_frame_bytes(uint8_t header);

// Length of the frame at the start of bytes[0, count), or 0 when fewer than its bytes are there.
int amr_cut_frame(const uint8_t* bytes, int count);
