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

// MJPEG: the bytes of stream the input buffer holds (one NV21 frame of the source size and one chunk).
int mjpeg_buffer_bytes(const StreamState* state);
