#include "pipeline/frame_transform.h"

#include <cstdint>
#include <mutex>

#include "pipeline/rotate_kernels.h"
#include "pipeline/stream_state.h"
#include "platform/preview_surface.h"

namespace {

// The drawing side's own record: the sampling plans of the last size and setting, kept from frame to
// frame so that drawing allocates nothing. The drawing thread is one at a time, but it moves between
// the video session thread and a display thread across sessions, hence the lock (never contended).
struct DrawingCache {
    std::mutex lock;
    TransformPlan memory_plan;
    TransformPlan preview_plan;
};

DrawingCache drawing_cache;

// What one frame is drawn with, copied as one set under transform_lock.
struct TransformSnapshot {
    int width = 0;
    int height = 0;
    float values[5] = {0, 0, 0, 0, 0};  // scale_x, scale_y, shift_x, shift_y, angle
};

TransformSnapshot take_snapshot(StreamState* state)
{
    TransformSnapshot snapshot;
    std::lock_guard<std::mutex> guard(state->transform_lock);
    snapshot.width = state->out_width;
    snapshot.height = state->out_height;
    snapshot.values[0] = state->scale_x;
    snapshot.values[1] = state->scale_y;
    snapshot.values[2] = state->shift_x;
    snapshot.values[3] = state->shift_y;
    snapshot.values[4] = state->angle;
    return snapshot;
}

void draw_preview(const TransformSnapshot& snapshot, const uint8_t* frame, TransformPlan* plan)
{
    int client_width = 0, client_height = 0;
    preview_client_size(&client_width, &client_height);
    if (client_width <= 0 || client_height <= 0)
        return;  // a minimised window gets nothing
    uint8_t* pixels = preview_back_buffer(client_width, client_height);
    if (!pixels)
        return;
    if (!prepare_stretch_plan(plan, snapshot.width, snapshot.height, client_width, client_height))
        return;
    draw_with_plan(plan, frame, pixels);
    publish_preview_frame();
}

}  // namespace

void set_rotation(StreamState* state, int rotation)
{
    std::lock_guard<std::mutex> guard(state->transform_lock);
    float width = static_cast<float>(state->out_width);
    float height = static_cast<float>(state->out_height);
    float a = state->aspect;
    state->rotation = rotation;
    switch (rotation) {
    case ROTATE_PLUS90_CROP:
        state->angle = 90.0f;
        state->scale_x = 1.0f;
        state->scale_y = a;
        state->shift_x = width;
        state->shift_y = 0.0f;
        break;
    case ROTATE_MINUS90_CROP:
        state->angle = 270.0f;
        state->scale_x = 1.0f;
        state->scale_y = -a;
        state->shift_x = width;
        state->shift_y = height;
        break;
    case ROTATE_PLUS90_FIT:
        state->angle = 90.0f;
        state->scale_x = 1.0f / a;
        state->scale_y = a;
        state->shift_x = width;
        state->shift_y = 0.0f;
        break;
    case ROTATE_MINUS90_FIT:
        state->angle = 270.0f;
        state->scale_x = 1.0f / a;
        state->scale_y = -a;
        state->shift_x = width;
        state->shift_y = height;
        break;
    default:  // ROTATE_NONE and any value outside the list
        state->angle = 0.0f;
        state->scale_x = 1.0f;
        state->scale_y = -1.0f;
        state->shift_x = 0.0f;
        state->shift_y = height;
        break;
    }
}

void present_frame(StreamState* state, const uint8_t* frame)
{
    if (!state || !frame)
        return;
    TransformSnapshot snapshot = take_snapshot(state);
    // The picture must fit the region; any other size (only from a damaged settings file or a
    // record not yet set up) draws nothing.
    if (snapshot.width <= 0 || snapshot.height <= 0 ||
        static_cast<int64_t>(snapshot.width) * snapshot.height * 3 > VIDEO_REGION_BYTES)
        return;
    int preview = state->preview_visible.load();

    std::lock_guard<std::mutex> guard(drawing_cache.lock);
    if (state->video_out && prepare_transform_plan(&drawing_cache.memory_plan, snapshot.width, snapshot.height,
                                                   snapshot.width, snapshot.height, snapshot.values))
        draw_with_plan(&drawing_cache.memory_plan, frame, state->video_out);
    if (preview)
        draw_preview(snapshot, frame, &drawing_cache.preview_plan);
}
