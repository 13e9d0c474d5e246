#include "pipeline/amr_frames.h"

namespace {

// Frame types 0 to 7 are speech (4.75 to 12.2 kbit/s), 8 comfort noise; 9 to 15 carry no speech bits.
constexpr uint8_t frame_bytes_by_type[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 1, 1, 1, 1, 1, 1, 1};

}  // namespace

int amr_frame_bytes(uint8_t header)
{
    return frame_bytes_by_type[(header >> 3) & 0x0F];
}

int amr_cut_frame(const uint8_t* bytes, int count)
{
    if (count <= 0)
        return 0;
    int length = amr_frame_bytes(bytes[0]);
    return length <= count ? length : 0;
}
