#include "pipeline/frame_transform.h"

#include <cstring>

#include "pipeline/stream_state.h"

// Interim: only the unrotated setting is drawn (rows reversed); the rotated ones come with the
// transform.
void set_rotation(StreamState* state, int rotation)
{
    std::lock_guard<std::mutex> guard(state->transform_lock);
    state->rotation = rotation;
}

void present_frame(StreamState* state, const uint8_t* frame)
{
    int row_bytes = state->out_width * 3;
    for (int row = 0; row < state->out_height; row++)
        std::memcpy(state->video_out + static_cast<size_t>(row) * row_bytes,
                    frame + static_cast<size_t>(state->out_height - 1 - row) * row_bytes, row_bytes);
}
