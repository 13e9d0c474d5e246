#include "pipeline/frame_transform.h"

#include "pipeline/stream_state.h"

// Placeholder until the transform is built.
void set_rotation(StreamState* state, int rotation)
{
    std::lock_guard<std::mutex> guard(state->transform_lock);
    state->rotation = rotation;
}

void present_frame(StreamState*, const uint8_t*)
{
}
