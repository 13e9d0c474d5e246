#include "pipeline/chunk_decoding.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "pipeline/frame_transform.h"
#include "pipeline/jpeg_images.h"
#include "pipeline/picture_scaler.h"
#include "pipeline/stream_state.h"
#include "platform/sleep.h"

namespace {

constexpr int RING_SLOTS = 10;
constexpr int DISPLAY_PACE_MS = 25;
// The longest the display thread waits on an empty ring before it looks at the write position again,
// should a wake-up be missed; the session's teardown waits 75 ms for it at a time.
constexpr int DISPLAY_STOP_CHECK_MS = 50;

// The display thread blocks here while the ring is empty; the video session thread wakes it when it
// counts a new frame, the teardown when the session ends (wake_display_thread). The lock is held only
// around the waiter's test and the waker's announcement, never while drawing.
std::mutex ring_lock;
std::condition_variable ring_filled;

std::atomic<DisplayWaitObserver> display_wait_observer{nullptr};
std::atomic<int> display_wait_bound_ms{DISPLAY_STOP_CHECK_MS};

// The most that the H.263 parser may hold of one frame whose end has not come. Above it the stream is
// no H.263 this client can show; what is held is dropped, so that the parser never grows without end.
int parser_hold_limit(const StreamState* state)
{
    int raw_frame = state->src_width * state->src_height * 3 / 2;
    return raw_frame > (1 << 18) ? raw_frame : (1 << 18);
}

// Hands one packet to the decoder and takes every picture that comes out; 0 on a decoder error.
template <typename OnPicture>
int decode_packet(StreamState* state, const uint8_t* data, int size, OnPicture on_picture)
{
    AVPacket* packet = state->video_packet;
    packet->data = const_cast<uint8_t*>(data);
    packet->size = size;
    int result = avcodec_send_packet(state->video_ctx, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (result < 0 && result != AVERROR(EAGAIN))
        return 0;
    for (;;) {
        result = avcodec_receive_frame(state->video_ctx, state->decoded_picture);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return 1;
        if (result < 0)
            return 0;
        on_picture(state->decoded_picture);
    }
}

int decode_raw(StreamState* state, const uint8_t* chunk)
{
    uint8_t* input = state->video_in.load();
    std::memcpy(input + state->video_in_fill, chunk, VIDEO_CHUNK_BYTES);
    state->video_in_fill += VIDEO_CHUNK_BYTES;
    int frames = state->video_in_fill / state->frame_bytes;
    if (frames == 0)
        return 1;
    // From one NV21 frame up a chunk completes at most one frame. Smaller frames come several to a
    // chunk; only the newest is converted, since each would replace the one before at once.
    uint8_t* newest = input + static_cast<size_t>(frames - 1) * state->frame_bytes;
    AVFrame* picture = state->decoded_picture;
    picture->data[0] = newest;
    picture->data[1] = newest + state->src_width * state->src_height;
    uint8_t* frame = state->frame_out.load();
    if (convert_picture(state, picture, 0, frame))
        present_frame(state, frame);
    int used = frames * state->frame_bytes;
    state->video_in_fill -= used;
    std::memmove(input, input + used, static_cast<size_t>(state->video_in_fill));
    picture->data[0] = input;
    picture->data[1] = input + state->src_width * state->src_height;
    return 1;
}

int decode_mjpeg(StreamState* state, const uint8_t* chunk)
{
    uint8_t* input = state->video_in.load();
    std::memcpy(input + state->video_in_fill, chunk, VIDEO_CHUNK_BYTES);
    state->video_in_fill += VIDEO_CHUNK_BYTES;
    int capacity = mjpeg_buffer_bytes(state);
    uint8_t* frame = state->frame_out.load();
    auto show = [state, frame](const AVFrame* picture) {
        if (convert_picture(state, picture, 1, frame))
            present_frame(state, frame);
    };
    // What this chunk's passes have used is skipped by an offset and moved out once at the end: a
    // pass may use as little as two bytes, and moving the whole rest after each would cost the
    // buffer's length per pass.
    int used_total = 0;
    int result = 1;
    for (;;) {
        int waiting = state->video_in_fill - used_total;
        if (waiting < state->frame_bytes)
            break;
        const uint8_t* bytes = input + used_total;
        int start, end;
        int used;
        JpegFind found = find_jpeg_image(bytes, waiting, &start, &end);
        if (found == JPEG_COMPLETE) {
            if (!decode_packet(state, bytes + start, end - start, show)) {
                result = 0;
                break;
            }
            used = end;
        } else if (found == JPEG_INCOMPLETE) {
            if (start > 0)
                used = start;  // what comes before the image belongs to none
            else if (waiting + VIDEO_CHUNK_BYTES <= capacity)
                break;  // wait for the rest of the image
            else
                used = waiting;  // longer than the buffer holds: dropped
        } else if (found == JPEG_CUT_SHORT) {
            used = end;  // an image without its end is dropped, not shown half black
        } else {
            used = waiting;
        }
        used_total += used;
    }
    if (used_total > 0) {
        state->video_in_fill -= used_total;
        std::memmove(input, input + used_total, static_cast<size_t>(state->video_in_fill));
    }
    return result;
}

int decode_h263(StreamState* state, const uint8_t* chunk)
{
    // The parser reads its input padded; the padded copy lies just past the ring.
    uint8_t* ring = state->video_in.load();
    uint8_t* padded = ring + state->video_in_fill;
    std::memcpy(padded, chunk, VIDEO_CHUNK_BYTES);
    uint8_t* ring_end = ring + state->video_in_fill;
    auto into_ring = [state, ring, ring_end](const AVFrame* picture) {
        int made = state->frames_made.load(std::memory_order_relaxed);
        if (made - state->frames_shown.load(std::memory_order_acquire) >= RING_SLOTS)
            return;  // ten frames wait: the picture is dropped, nothing waits for room
        uint8_t* slot = state->frame_out.load(std::memory_order_relaxed);
        if (!convert_picture(state, picture, 0, slot))
            return;
        uint8_t* next = slot + state->frame_bytes;
        state->frame_out.store(next >= ring_end ? ring : next, std::memory_order_relaxed);
        state->frames_made.store(made + 1, std::memory_order_release);
        wake_display_thread();
    };

    const uint8_t* data = padded;
    int size = VIDEO_CHUNK_BYTES;
    while (size > 0) {
        uint8_t* frame_data = nullptr;
        int frame_size = 0;
        int used = av_parser_parse2(state->video_parser, state->video_ctx, &frame_data, &frame_size, data, size,
                                    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            return 0;
        data += used;
        size -= used;
        if (frame_size > 0) {
            state->parser_held = 0;
            if (!decode_packet(state, frame_data, frame_size, into_ring))
                return 0;
        } else {
            state->parser_held += used;
            if (state->parser_held > parser_hold_limit(state)) {
                av_parser_close(state->video_parser);
                state->video_parser = av_parser_init(AV_CODEC_ID_H263);
                state->parser_held = 0;
                if (!state->video_parser)
                    return 0;
            }
            if (used == 0)
                break;  // nothing taken and nothing given: never spin on the same bytes
        }
    }
    return 1;
}

}  // namespace

int mjpeg_buffer_bytes(const StreamState* state)
{
    return state->src_width * state->src_height * 3 / 2 + VIDEO_CHUNK_BYTES;
}

int decode_video_chunk(const uint8_t* chunk)
{
    StreamState* state = stream_state;
    switch (state->stream_mode.load(std::memory_order_relaxed)) {
    case STREAM_RAW_NV21:
        return decode_raw(state, chunk);
    case STREAM_MJPEG:
        return decode_mjpeg(state, chunk);
    default:
        return decode_h263(state, chunk);
    }
}

void wake_display_thread()
{
    // Taking the lock orders the change before a waiter that has tested but not yet blocked.
    { std::lock_guard<std::mutex> guard(ring_lock); }
    ring_filled.notify_all();
}

void set_display_wait_for_test(DisplayWaitObserver observer, int bound_ms)
{
    display_wait_observer.store(observer);
    display_wait_bound_ms.store(bound_ms > 0 ? bound_ms : DISPLAY_STOP_CHECK_MS);
}

int display_thread(void* arg)
{
    auto* state = static_cast<StreamState*>(arg);
    // Waiting for the first picture; a session that ends first clears the write position, which is
    // looked at in every step, since nothing can end this thread from outside.
    while (state->frames_made.load(std::memory_order_acquire) < 1) {
        if (!state->frame_out.load(std::memory_order_acquire))
            return 1;
        sleep_ms(DISPLAY_PACE_MS);
    }
    uint8_t* ring = state->video_in.load();
    uint8_t* ring_end = ring + state->video_in_fill;
    uint8_t* read = ring;
    int shown = state->frames_shown.load(std::memory_order_relaxed);
    while (state->frame_out.load(std::memory_order_acquire)) {
        if (shown < state->frames_made.load(std::memory_order_acquire)) {
            present_frame(state, read);
            read += state->frame_bytes;
            shown++;
            state->frames_shown.store(shown, std::memory_order_release);
            if (read >= ring_end)
                read = ring;
            sleep_ms(DISPLAY_PACE_MS);
        } else {
            auto ring_changed = [state, shown] {
                return shown != state->frames_made.load(std::memory_order_acquire) ||
                       !state->frame_out.load(std::memory_order_acquire);
            };
            std::unique_lock<std::mutex> lock(ring_lock);
            if (ring_changed())
                continue;
            int bound_ms = display_wait_bound_ms.load();
            if (DisplayWaitObserver observer = display_wait_observer.load())
                observer(bound_ms);
            ring_filled.wait_for(lock, std::chrono::milliseconds(bound_ms), ring_changed);
        }
    }
    return 1;
}
