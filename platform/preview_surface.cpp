/*
 * Passes frames by rotating three buffers: the drawing thread fills back_buffer, publishing swaps
 * it with ready_buffer, and acquiring swaps ready into front only when a newer frame waits, so
 * neither thread touches a buffer the other holds. swap_lock guards only these pointer swaps and
 * their flags. Placement requests use a lock of their own and keep only the newest. Notifications
 * are stored atomically and called after the lock is released.
 */
#include "platform/preview_surface.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

struct PreviewBuffer {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
};

std::mutex swap_lock;
PreviewBuffer buffers[3];
PreviewBuffer* back_buffer = &buffers[0];
PreviewBuffer* ready_buffer = &buffers[1];
PreviewBuffer* front_buffer = &buffers[2];
// True while ready_buffer holds a frame that the user-interface thread has not yet taken.
bool ready_is_new = false;
// Until the first publish, acquire reports no frame, so the empty buffers are never painted.
bool any_published = false;

std::atomic<int> client_width{0};
std::atomic<int> client_height{0};

std::mutex placement_lock;
PreviewPlacement pending_placement;
bool placement_waiting = false;

std::atomic<PreviewNotify> notify_frame{nullptr};
std::atomic<PreviewNotify> notify_placement{nullptr};

}  // namespace

void install_preview_notify(PreviewNotify frame_ready, PreviewNotify placement_requested)
{
    notify_frame.store(frame_ready);
    notify_placement.store(placement_requested);
}

void install_preview_placement_notify(PreviewNotify placement_requested)
{
    notify_placement.store(placement_requested);
}

void set_preview_client_size(int width, int height)
{
    client_width.store(width < 0 ? 0 : width, std::memory_order_relaxed);
    client_height.store(height < 0 ? 0 : height, std::memory_order_relaxed);
}

void preview_client_size(int* width, int* height)
{
    *width = client_width.load(std::memory_order_relaxed);
    *height = client_height.load(std::memory_order_relaxed);
}

uint8_t* preview_back_buffer(int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    // The back buffer belongs to the drawing thread alone between publishes.
    PreviewBuffer* back;
    {
        std::lock_guard<std::mutex> guard(swap_lock);
        back = back_buffer;
    }
    // Three bytes per pixel: 640 by 480 gives 921600 bytes. A failed resize leaves the buffer
    // empty and returns null.
    size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (back->pixels.size() != bytes) {
        try {
            back->pixels.resize(bytes);
        } catch (const std::bad_alloc&) {
            back->pixels.clear();
            return nullptr;
        }
    }
    back->width = width;
    back->height = height;
    return back->pixels.data();
}

void publish_preview_frame()
{
    {
        std::lock_guard<std::mutex> guard(swap_lock);
        // The filled buffer becomes ready, and the previous ready one, possibly never shown,
        // becomes the next back buffer, so an unread frame is overwritten rather than queued.
        std::swap(back_buffer, ready_buffer);
        ready_is_new = true;
        any_published = true;
    }
    if (PreviewNotify notify = notify_frame.load())
        notify();
}

int acquire_preview_frame(const uint8_t** pixels, int* width, int* height)
{
    std::lock_guard<std::mutex> guard(swap_lock);
    if (!any_published)
        return 0;
    // With no newer frame, the same front buffer is handed out again; publish never touches it,
    // since it swaps only back and ready.
    if (ready_is_new) {
        std::swap(front_buffer, ready_buffer);
        ready_is_new = false;
    }
    *pixels = front_buffer->pixels.data();
    *width = front_buffer->width;
    *height = front_buffer->height;
    return 1;
}

void request_preview_placement(int x, int y, int width, int height)
{
    {
        std::lock_guard<std::mutex> guard(placement_lock);
        pending_placement = {x, y, width, height};
        placement_waiting = true;
    }
    if (PreviewNotify notify = notify_placement.load())
        notify();
}

int take_preview_placement(PreviewPlacement* placement)
{
    std::lock_guard<std::mutex> guard(placement_lock);
    if (!placement_waiting)
        return 0;
    *placement = pending_placement;
    placement_waiting = false;
    return 1;
}

void reset_preview_surface()
{
    {
        std::lock_guard<std::mutex> guard(swap_lock);
        for (auto& buffer : buffers)
            buffer = PreviewBuffer{};
        ready_is_new = false;
        any_published = false;
    }
    std::lock_guard<std::mutex> guard(placement_lock);
    placement_waiting = false;
}
