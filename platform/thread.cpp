#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Shared by the handle and the running thread, so a detached thread never touches a released handle.
struct ThreadDone {
    std::mutex lock;
    std::condition_variable ended_signal;
    bool ended = false;
};

}  // namespace

struct ThreadHandle {
    std::thread thread;
    std::shared_ptr<ThreadDone> done;
};

ThreadHandle* start_thread(ThreadEntry entry, void* arg)
{
    auto* handle = new (std::nothrow) ThreadHandle;
    if (!handle)
        return nullptr;
    handle->done = std::make_shared<ThreadDone>();
    std::shared_ptr<ThreadDone> done = handle->done;
    try {
        handle->thread = std::thread([entry, arg, done] {
            entry(arg);
            std::lock_guard<std::mutex> guard(done->lock);
            done->ended = true;
            done->ended_signal.notify_all();
        });
    } catch (const std::system_error&) {
        delete handle;
        return nullptr;
    }
    return handle;
}

int wait_thread(ThreadHandle* thread, int wait_ms)
{
    if (!thread)
        return 1;
    std::unique_lock<std::mutex> guard(thread->done->lock);
    return thread->done->ended_signal.wait_for(guard, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms),
                                               [&] { return thread->done->ended; })
               ? 1
               : 0;
}

int thread_has_ended(const ThreadHandle* thread)
{
    if (!thread)
        return 1;
    std::lock_guard<std::mutex> guard(thread->done->lock);
    return thread->done->ended ? 1 : 0;
}

void release_thread(ThreadHandle* thread)
{
    if (!thread)
        return;
    if (thread->thread.joinable()) {
        if (thread_has_ended(thread))
            thread->thread.join();
        else
            thread->thread.detach();
    }
    delete thread;
}
