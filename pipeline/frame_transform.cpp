#include "pipeline/frame_transform.h"

#include <atomic>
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

std::atomic<TransformLockObserver> lock_observer{nullptr};

std::unique_lock<std::mutex> lock_transform(StreamState* state)
{
    if (TransformLockObserver observer = lock_observer.load())
        observer(state);
    return std::unique_lock<std::mutex>(state->transform_lock);
}

// The table of the settings at an output size of width x height, a = width / height.
RotationTransform rotation_transform(int rotation, int width, int height, float a)
{
    float w = static_cast<float>(width);
    float h = static_cast<float>(height);
    switch (rotation) {
    case ROTATE_PLUS90_CROP:
        return {.scale_x = 1.0f, .scale_y = a, .shift_x = w, .shift_y = 0.0f, .angle = 90.0f};
    case ROTATE_MINUS90_CROP:
        return {.scale_x = 1.0f, .scale_y = -a, .shift_x = w, .shift_y = h, .angle = 270.0f};
    case ROTATE_PLUS90_FIT:
        return {.scale_x = 1.0f / a, .scale_y = a, .shift_x = w, .shift_y = 0.0f, .angle = 90.0f};
    case ROTATE_MINUS90_FIT:
        return {.scale_x = 1.0f / a, .scale_y = -a, .shift_x = w, .shift_y = h, .angle = 270.0f};
    default:  // ROTATE_NONE and any value outside the list
        return {.scale_x = 1.0f, .scale_y = -1.0f, .shift_x = 0.0f, .shift_y = h, .angle = 0.0f};
    }
}

// Sets the transform values from the stored rotation and output size; transform_lock is held.
void store_transform(StreamState* state)
{
    RotationTransform transform =
        rotation_transform(state->rotation, state->out_width, state->out_height, state->aspect);
    state->scale_x = transform.scale_x;
    state->scale_y = transform.scale_y;
    state->shift_x = transform.shift_x;
    state->shift_y = transform.shift_y;
    state->angle = transform.angle;
}

// What one frame is drawn with, copied as one set under transform_lock.
struct TransformSnapshot {
    int width = 0;
    int height = 0;
    RotationTransform transform;
};

TransformSnapshot take_snapshot(StreamState* state)
{
    TransformSnapshot snapshot;
    std::unique_lock<std::mutex> guard = lock_transform(state);
    snapshot.width = state->out_width;
    snapshot.height = state->out_height;
    snapshot.transform = {.scale_x = state->scale_x,
                          .scale_y = state->scale_y,
                          .shift_x = state->shift_x,
                          .shift_y = state->shift_y,
                          .angle = state->angle};
    return snapshot;
}

int prepare_memory_plan(TransformPlan* plan, const TransformSnapshot& snapshot)
{
    return prepare_transform_plan(plan, snapshot.width, snapshot.height, snapshot.width, snapshot.height,
                                  snapshot.transform);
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
    std::unique_lock<std::mutex> guard = lock_transform(state);
    state->rotation = rotation;
    store_transform(state);
}

void set_session_output_size(StreamState* state, int width, int height)
{
    // The rotation is read where the values are written, so a change from the list always lands
    // wholly before or wholly after this section.
    std::unique_lock<std::mutex> guard = lock_transform(state);
    state->out_width = width;
    state->out_height = height;
    state->aspect = static_cast<float>(width) / static_cast<float>(height);
    store_transform(state);
}

void set_transform_lock_observer(TransformLockObserver observer)
{
    lock_observer.store(observer);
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
    if (state->video_out && prepare_memory_plan(&drawing_cache.memory_plan, snapshot))
        draw_with_plan(&drawing_cache.memory_plan, frame, state->video_out);
    if (preview)
        draw_preview(snapshot, frame, &drawing_cache.preview_plan);
}
