// The video session thread: request, stream header, 4,080-byte chunks, phone commands between
// chunks, teardown, and in the server methods a new wait for the phone after a broken stream.
//
// start_video_thread and interrupt_video_session run on the user-interface thread; video_thread is
// the thread itself. `video_running` is set by start_video_thread before the thread exists (so a
// Stop that comes at once is never missed) and cleared only by Stop. `pending_phone_command` is set
// by the user-interface thread only from 0 (queue_phone_command) and cleared by the video thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadHandle;

enum PhoneCommand {
    CMD_ZOOM_IN = 6,
    CMD_ZOOM_OUT = 7,
    CMD_AUTOFOCUS = 8,
    CMD_TOGGLE_FLASH = 9,
};

extern std::atomic<uint8_t> video_running;
extern std::atomic<int> pending_phone_command;

// Sets video_running and starts video_thread with a connected socket (client methods) or -1 (server
// methods). Null when no thread could be started; the socket is then closed.
ThreadHandle* start_video_thread(int socket);
int video_thread(void* socket);

// Queues command when a video session streams, none waits and the stream is not H.263; 1 if queued.
int queue_phone_command(int command);

// Stop: wakes the video thread if it is blocked on its connection.
void interrupt_video_session();
