/*
 * Runs each started thread's entry and then sets a shared completion record under its mutex.
 * wait_thread, thread_has_ended and release_thread read that record to learn whether the thread
 * has ended. The record is held through shared_ptr by both the handle and the thread's closure, so
 * a detached thread can still set it after release_thread has deleted the handle. A test switch
 * replaces timed waits with a virtual clock that moves only when wait_thread is called on a thread
 * that has not ended.
 */
#include "platform/thread.h"

#include <atomic>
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

std::atomic<bool> virtual_wait_time{false};
std::atomic<int64_t> virtual_clock_ms{0};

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
    // The record exists before the thread starts, and the lambda holds its own reference to it.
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
    if (virtual_wait_time.load()) {
        if (thread->done->ended)
            return 1;
        // A negative bound counts as zero, both here and in the real wait below.
        virtual_clock_ms.fetch_add(wait_ms < 0 ? 0 : wait_ms);
        return 0;
    }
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
        // An ended thread has only the tail of its lambda left to run, so this join waits at most
        // for that exit.
        if (thread_has_ended(thread))
            thread->thread.join();
        else
            thread->thread.detach();
    }
    delete thread;
}

namespace {

int64_t steady_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int64_t thread_wait_clock_ms()
{
    return virtual_wait_time.load() ? virtual_clock_ms.load() : steady_clock_ms();
}

void set_virtual_wait_time_for_test(int on)
{
    // Virtual time goes on from the real clock, so that it never runs backwards.
    if (on)
        virtual_clock_ms.store(steady_clock_ms());
    virtual_wait_time.store(on != 0);
}
