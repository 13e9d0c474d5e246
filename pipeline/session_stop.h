// Ending the session threads: stop_streaming with its bounded waits, the threads kept aside after
// their bound, and what the teardown must leave to such a thread.
//
// Everything here runs on the user-interface thread, which alone writes the two handles: the
// dialog's Connect stores the handles of the threads it starts; stop_streaming waits for them,
// releases them and sets them back to null. A thread that outlives its wait is kept here, unreleased,
// so its end can still be seen; the record, the sockets and the regions it may use are kept here too,
// on purpose until the process ends, when release_session_resources finds such a thread.
#pragma once

#include "platform/shared_memory.h"

struct LinkSockets;
struct StreamState;
struct ThreadHandle;

extern ThreadHandle* video_thread_handle;
extern ThreadHandle* audio_thread_handle;

// Bound of the wait for each session thread in stop_streaming.
constexpr int SESSION_STOP_WAIT_MS = 10000;

// Clears both running flags, wakes both session threads, waits for each at most
// SESSION_STOP_WAIT_MS, releases their handles.
void stop_streaming();

// Session threads that outlived their wait in stop_streaming and have not ended since.
int session_threads_left_running();

// What the sessions use and the teardown releases. The two objects are also reached through the
// globals stream_state and link_sockets.
struct SessionResources {
    StreamState* state = nullptr;
    LinkSockets* sockets = nullptr;
    SharedRegion video_region;
    SharedRegion audio_region;
};

// Releases what *resources holds (clearing stream_state and link_sockets when they point at it), or,
// while a session thread left by stop_streaming still runs, keeps all of it unreleased until the
// process ends. Either way *resources is empty afterwards.
void release_session_resources(SessionResources* resources);
