// Threads with a bounded wait: the stand-in for the system threads that the sessions run on.
//
// A thread started here runs `entry(arg)` once. `wait_thread` waits for its end with a bound;
// `release_thread` joins a thread that has ended and otherwise lets it run on by itself (there is no
// forced termination on this platform, so a thread left behind must end on its own and must not touch
// memory that its owner releases). Handles belong to the caller that started the thread; any thread
// may call these functions, but one handle is used by one thread at a time.
#pragma once

#include <cstdint>

struct ThreadHandle;

using ThreadEntry = int (*)(void* arg);

// Starts a thread at once; null when the system refuses a new thread.
ThreadHandle* start_thread(ThreadEntry entry, void* arg);

// 1 when the thread has ended within wait_ms milliseconds (at once when it had ended already), else 0.
int wait_thread(ThreadHandle* thread, int wait_ms);

// 1 when the thread has ended; does not wait.
int thread_has_ended(const ThreadHandle* thread);

// Releases the handle: joins an ended thread, detaches one that still runs. Safe on null.
void release_thread(ThreadHandle* thread);

// The clock that bounds the waits, in milliseconds from any origin (steady). A caller that waits in
// several steps up to a deadline reads its time here.
int64_t thread_wait_clock_ms();

// Lets a test see a long bound through without spending it. While on, time passes only in waits:
// wait_thread on a thread that has not ended moves thread_wait_clock_ms on by its bound and returns 0
// at once, as though the bound had passed. 0 restores real waits and the real clock. Any thread.
void set_virtual_wait_time_for_test(int on);
