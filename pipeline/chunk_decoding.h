// Decoding of the video stream, one 4,080-byte chunk at a time, and the H.263 display thread.
// decode_video_chunk: video session thread only. display_thread: the thread that
// begin_video_session starts for an H.263 session. While the ring is empty the display thread is
// blocked, woken by decode_video_chunk for each new frame and looking at the write position at least
// every 50 ms.
#pragma once

#include <cstdint>

constexpr int VIDEO_CHUNK_BYTES = 4080;

struct StreamState;

// 1 to go on with the next chunk, 0 when the decoder reported an error.
int decode_video_chunk(const uint8_t* chunk);

// Wakes the display thread if it waits on an empty ring, so that it looks at the ring and the write
// position again (a new frame, or the end of the session). Any thread.
void wake_display_thread();

// Thread entry; arg is the StreamState. Returns 1.
int display_thread(void* arg);

// Lets a test see the display thread's waits on an empty ring and set their bound, so that a wake-up
// is told from the bound. `observer`, if any, is told each wait's bound on the display thread just
// before it blocks, with the ring's lock held: it must not call wake_display_thread, and a wake-up
// that follows it finds the thread waiting. A bound of 0 or less restores the usual one. Any thread;
// takes effect with the next wait.
using DisplayWaitObserver = void (*)(int bound_ms);
void set_display_wait_for_test(DisplayWaitObserver observer, int bound_ms);

// MJPEG: the bytes of stream the input buffer holds (one NV21 frame of the source size and one chunk).
int mjpeg_buffer_bytes(const StreamState* state);
