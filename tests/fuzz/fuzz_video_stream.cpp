// Any stream header and stream bytes from the phone through the video session's set-up, its chunk
// decoding and its teardown, as the session thread runs them. Input: two bytes for the output size
// (as a settings file could hold it), the five header bytes, then the stream, cut into chunks (a
// chunk cut short by the end is dropped, as the session does). Besides the sanitizers it checks that
// nothing is written past the picture in the shared memory and that the buffered bytes stay in bounds.
extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline/chunk_decoding.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/message_box.h"

namespace {

// The region is its own allocation of exactly its size, so a write past its end is seen at once.
std::vector<uint8_t>* video_region = nullptr;
std::vector<uint8_t>* audio_region = nullptr;
constexpr uint8_t UNTOUCHED = 0x5A;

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

// A few output sizes, among them ones the settings should never hold.
const int16_t output_sizes[][2] = {{320, 240}, {176, 144}, {64, 48}, {1, 1}, {0, 240}, {-8, 8}, {3000, 2000}, {33, 17}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    install_message_box_sink(&quiet_sink);
    video_region = new std::vector<uint8_t>(VIDEO_REGION_BYTES);
    audio_region = new std::vector<uint8_t>(AUDIO_REGION_BYTES);
    stream_state = new StreamState(video_region->data(), audio_region->data());
    check(init_media() == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + STREAM_HEADER_BYTES)
        return 0;
    const int16_t* output = output_sizes[data[0] % (sizeof output_sizes / sizeof output_sizes[0])];
    SessionSettings settings;
    settings.output_width = output[0];
    settings.output_height = output[1];
    set_session_settings(settings);
    data++;
    size--;

    StreamState* state = stream_state;
    int started = begin_video_session(data);
    if (started) {
        size_t picture = static_cast<size_t>(state->out_width) * state->out_height * 3;
        check(picture <= static_cast<size_t>(VIDEO_REGION_BYTES));
        std::fill(video_region->begin() + static_cast<long>(picture), video_region->end(), UNTOUCHED);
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
        for (size_t i = picture; i < video_region->size(); i += 4093)
            check((*video_region)[i] == UNTOUCHED);
    }
    end_video_session();
    check(state->video_in.load() == nullptr && state->frame_out.load() == nullptr && !state->video_ctx &&
          !state->scaler && !state->display_thread_handle && !state->video_parser);
    return 0;
}
