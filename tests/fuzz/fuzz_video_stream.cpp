// Any session settings, stream header and stream bytes from the phone through the video session's
// set-up, its chunk decoding and its teardown, as the session thread runs them. Input: the output
// width and height as two big-endian 16-bit numbers (as a settings file could hold them), one byte
// whose low three bits are the rotation setting and whose fourth bit slows the H.263 display, the
// five header bytes, then the stream, cut into chunks (a chunk cut short by the end is dropped, as
// the session does). Besides the sanitizers it checks that nothing is written past the picture in
// the shared memory and that the buffered bytes stay in bounds.
extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pipeline/chunk_decoding.h"
#include "pipeline/frame_transform.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/message_box.h"
#include "platform/sleep.h"

constexpr size_t SETTINGS_PREFIX_BYTES = 5;

// The H.263 display thread paces itself with sleeps of 25 ms, and its teardown waits for the one
// under way: real sleeps would make every H.263 input cost tens of milliseconds. This target's sleep
// lasts a microsecond or forty per millisecond asked, the slower one so that decoding can outrun the
// display and fill its ring, the faster one so that the display keeps up.
namespace {
std::atomic<int> sleep_us_per_ms{1};
std::atomic<SleepObserver> sleep_observer{nullptr};
}  // namespace

void set_sleep_observer(SleepObserver observer)
{
    sleep_observer.store(observer);
}

void sleep_ms(int ms)
{
    if (SleepObserver observer = sleep_observer.load())
        observer(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms) * sleep_us_per_ms.load()));
}

namespace {

// The region is its own allocation of exactly its size, so a write past its end is seen at once.
// What lies past the picture keeps UNTOUCHED; only what an earlier, larger picture covered is
// refilled, so that a small picture costs no work on the size of the whole region.
std::vector<uint8_t>* video_region = nullptr;
std::vector<uint8_t>* audio_region = nullptr;
size_t region_dirty_end = 0;  // bytes from the start that may differ from UNTOUCHED
constexpr uint8_t UNTOUCHED = 0x5A;
// Every byte of this many past the picture is checked, and beyond them one in GUARD_STRIDE.
constexpr size_t GUARD_BYTES = 1 << 16;
constexpr size_t GUARD_STRIDE = 4093;
const std::vector<uint8_t>* untouched_block = nullptr;

void check(bool holds)
{
    if (!holds)
        std::abort();
}

void answer_at_once(const std::shared_ptr<MessageBoxRequest>& request)
{
    finish_message_box(request.get());
}
const MessageBoxSink quiet_sink = {answer_at_once, nullptr};

void check_untouched_from(size_t picture)
{
    size_t end = video_region->size();
    size_t band = std::min(end, picture + GUARD_BYTES);
    check(std::memcmp(video_region->data() + picture, untouched_block->data(), band - picture) == 0);
    for (size_t i = band; i < end; i += GUARD_STRIDE)
        check((*video_region)[i] == UNTOUCHED);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    install_message_box_sink(&quiet_sink);
    video_region = new std::vector<uint8_t>(VIDEO_REGION_BYTES, UNTOUCHED);
    audio_region = new std::vector<uint8_t>(AUDIO_REGION_BYTES);
    untouched_block = new std::vector<uint8_t>(GUARD_BYTES, UNTOUCHED);
    stream_state = new StreamState(video_region->data(), audio_region->data());
    check(init_media() == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < SETTINGS_PREFIX_BYTES + STREAM_HEADER_BYTES)
        return 0;
    SessionSettings settings;
    settings.output_width = static_cast<int16_t>((data[0] << 8) | data[1]);
    settings.output_height = static_cast<int16_t>((data[2] << 8) | data[3]);
    set_session_settings(settings);
    StreamState* state = stream_state;
    // As the user-interface thread sets it between sessions; the session applies it at its start.
    set_rotation(state, data[4] & 7);
    sleep_us_per_ms.store(data[4] & 8 ? 40 : 1);
    data += SETTINGS_PREFIX_BYTES;
    size -= SETTINGS_PREFIX_BYTES;

    int started = begin_video_session(data);
    // A refused session may have cleared a picture of the size it had taken already.
    size_t picture = static_cast<size_t>(state->out_width) * state->out_height * 3;
    check(picture <= static_cast<size_t>(VIDEO_REGION_BYTES));
    if (started) {
        if (region_dirty_end > picture)
            std::fill(video_region->begin() + static_cast<long>(picture),
                      video_region->begin() + static_cast<long>(region_dirty_end), UNTOUCHED);
        region_dirty_end = picture;
        for (size_t at = STREAM_HEADER_BYTES; at + VIDEO_CHUNK_BYTES <= size; at += VIDEO_CHUNK_BYTES) {
            if (!decode_video_chunk(data + at))
                break;
            int mode = state->stream_mode.load();
            if (mode == STREAM_RAW_NV21)
                check(state->video_in_fill >= 0 && state->video_in_fill < state->frame_bytes);
            if (mode == STREAM_MJPEG)
                check(state->video_in_fill >= 0 &&
                      state->video_in_fill + VIDEO_CHUNK_BYTES <= mjpeg_buffer_bytes(state));
            if (mode == STREAM_H263)
                check(state->frames_made.load() - state->frames_shown.load() <= 10);
        }
    }
    end_video_session();
    if (started)
        check_untouched_from(picture);
    else
        region_dirty_end = std::max(region_dirty_end, picture);
    check(state->video_in.load() == nullptr && state->frame_out.load() == nullptr && !state->video_ctx &&
          !state->scaler && !state->display_thread_handle && !state->video_parser);
    return 0;
}
