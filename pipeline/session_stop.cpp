#include "pipeline/session_stop.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/message_box.h"
#include "platform/thread.h"

ThreadHandle* video_thread_handle = nullptr;
ThreadHandle* audio_thread_handle = nullptr;

namespace {

constexpr int STOP_POLL_MS = 50;

// Threads that stop_streaming gave up on. Kept unreleased so their end can still be seen.
std::vector<ThreadHandle*> left_threads;

// What the teardown could not release because a session thread might still use it. Reachable from here
// on purpose until the process ends.
SessionResources abandoned;

void release_ended_left_threads()
{
    auto still_running = std::partition(left_threads.begin(), left_threads.end(),
                                        [](ThreadHandle* thread) { return !thread_has_ended(thread); });
    for (auto it = still_running; it != left_threads.end(); ++it)
        release_thread(*it);
    left_threads.erase(still_running, left_threads.end());
}

// Waits for one session thread within the bound, then releases its handle and sets it to null.
void stop_session_thread(ThreadHandle** handle)
{
    ThreadHandle* thread = *handle;
    if (!thread)
        return;
    int64_t deadline_ms = thread_wait_clock_ms() + SESSION_STOP_WAIT_MS;
    bool ended = false;
    for (;;) {
        int64_t left_ms = deadline_ms - thread_wait_clock_ms();
        if (left_ms < 0)
            left_ms = 0;
        if (wait_thread(thread, static_cast<int>(std::min<int64_t>(left_ms, STOP_POLL_MS)))) {
            ended = true;
            break;
        }
        if (left_ms <= STOP_POLL_MS)
            break;
        // A box asked for after the first dismissal would otherwise hold the thread to the bound.
        dismiss_message_boxes_of_other_threads();
    }
    if (ended)
        release_thread(thread);
    else
        left_threads.push_back(thread);
    *handle = nullptr;
}

}  // namespace

void stop_streaming()
{
    // Both flags first, so both sessions are told at once; then every blocking point is woken: the
    // connections are shut down (a receive returns) and any box a session shows is dismissed.
    audio_running.store(0);
    video_running.store(0);
    interrupt_video_session();
    interrupt_audio_session();
    dismiss_message_boxes_of_other_threads();
    stop_session_thread(&video_thread_handle);
    stop_session_thread(&audio_thread_handle);
    release_ended_left_threads();
}

int session_threads_left_running()
{
    release_ended_left_threads();
    return static_cast<int>(left_threads.size());
}

void release_session_resources(SessionResources* resources)
{
    if (session_threads_left_running() == 0) {
        if (resources->state) {
            if (stream_state == resources->state)
                stream_state = nullptr;
            delete resources->state;
            resources->state = nullptr;
        }
        if (resources->sockets) {
            if (link_sockets == resources->sockets)
                link_sockets = nullptr;
            delete resources->sockets;
            resources->sockets = nullptr;
        }
        unmap_shared_view(&resources->audio_region);
        close_shared_region(&resources->audio_region);
        unmap_shared_view(&resources->video_region);
        close_shared_region(&resources->video_region);
        return;
    }
    // There is no forced end here: a session thread still running may use the record, the sockets
    // and both regions at any moment, so they are kept (and leaked) until the process ends rather
    // than released under it.
    abandoned = *resources;
    *resources = SessionResources{};
}
