#include "pipeline/video_setup.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "pipeline/chunk_decoding.h"
#include "pipeline/frame_transform.h"
#include "pipeline/picture_scaler.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_header.h"
#include "pipeline/stream_state.h"
#include "platform/message_box.h"
#include "platform/thread.h"

namespace {

// How long end_video_session waits for the display thread in one go; it has no way to end the thread
// from outside, and every wait of the thread is shorter than this, so it simply waits again.
constexpr int DISPLAY_STOP_WAIT_MS = 75;

// The scaler's vector code converting a picture at the output size writes whole groups of pixels,
// up to 45 bytes past the end of the last row (widths that are no multiple of 16): the output frame
// has room for that behind it.
constexpr int OUTPUT_SPILL_BYTES = 128;

int refuse(const char* text)
{
    show_message_box(text, "Error", MESSAGE_ICON_WARNING);
    return 0;
}

// A session buffer; `padding` bytes beyond `size` are zeroed, for readers that look past the data.
uint8_t* session_buffer(int64_t size, int padding)
{
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(size + padding)));
    if (buffer)
        std::memset(buffer + size, 0, static_cast<size_t>(padding));
    return buffer;
}

// The output frame of the raw and MJPEG kinds.
uint8_t* output_frame(const StreamState* state)
{
    return session_buffer(static_cast<int64_t>(state->out_width) * state->out_height * 3, OUTPUT_SPILL_BYTES);
}

// The decoder context for either compressed kind, configured but not opened.
AVCodecContext* new_decoder_context(const AVCodec* decoder, int width, int height)
{
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (!context)
        return nullptr;
    context->width = width;
    context->height = height;
    context->thread_count = 1;
    // A picture that claims more than the largest source size is refused by the decoder instead of
    // having its planes allocated.
    context->max_pixels = static_cast<int64_t>(MAX_SOURCE_SIDE) * MAX_SOURCE_SIDE;
    return context;
}

int begin_raw(StreamState* state)
{
    int width = state->src_width;
    int height = state->src_height;
    state->frame_bytes = width * height * 3 / 2;
    state->video_in_fill = 0;
    // For odd sizes the scaler reads a chroma row of width + 1 bytes and one chroma row more than the
    // phone sends; the zeroed padding keeps that read inside the buffer.
    int padding = width + height + 2 + AV_INPUT_BUFFER_PADDING_SIZE;
    state->video_in.store(session_buffer(state->frame_bytes + VIDEO_CHUNK_BYTES, padding));
    if (!state->video_in.load())
        return refuse("Decoder Error (2)");
    state->frame_out.store(output_frame(state));
    if (!state->frame_out.load())
        return refuse("Decoder Error (2)");

    AVFrame* picture = state->decoded_picture;
    av_frame_unref(picture);
    picture->format = AV_PIX_FMT_NV21;
    picture->width = width;
    picture->height = height;
    // The phone's layout: the luma plane, then V and U interleaved in rows of `width` bytes.
    picture->data[0] = state->video_in.load();
    picture->linesize[0] = width;
    picture->data[1] = state->video_in.load() + width * height;
    picture->linesize[1] = width;
    av_image_fill_arrays(state->output_picture->data, state->output_picture->linesize, state->frame_out.load(),
                         AV_PIX_FMT_BGR24, state->out_width, state->out_height, 1);
    if (!prepare_scaler(state, AV_PIX_FMT_NV21, width, height, 0))
        return refuse("Decoder Error (2)");
    return 1;
}

int begin_h263(StreamState* state)
{
    state->video_ctx = new_decoder_context(state->h263_decoder, state->src_width, state->src_height);
    if (!state->video_ctx)
        return refuse("Decoder Error (2)");
    if (!prepare_scaler(state, AV_PIX_FMT_YUV420P, state->src_width, state->src_height, 0))
        return refuse("Decoder Error (2)");
    // Each picture leaves the decoder as soon as its frame is complete. The stream arrives in pieces
    // of any length; the parser cuts it into frames (current libavcodec decodes whole frames only).
    state->video_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(state->video_ctx, state->h263_decoder, nullptr) < 0)
        return refuse("Decoder Error (3)");
    state->video_parser = av_parser_init(AV_CODEC_ID_H263);
    if (!state->video_parser)
        return refuse("Decoder Error (2)");
    state->parser_held = 0;

    state->frame_bytes = state->out_width * state->out_height * 3;
    state->video_in_fill = 10 * state->frame_bytes;
    // Ten output frames, then room for one chunk with zeroed padding: the parser reads its input
    // padded, and the chunk the session hands over is not.
    uint8_t* ring = session_buffer(static_cast<int64_t>(state->video_in_fill) + VIDEO_CHUNK_BYTES,
                                   AV_INPUT_BUFFER_PADDING_SIZE);
    if (!ring)
        return refuse("Decoder Error (2)");
    state->video_in.store(ring);
    state->frames_shown.store(0);
    state->frames_made.store(0);
    // The write position is set only together with a running display thread, so that the teardown
    // never takes the ring's start for an output frame of its own.
    state->frame_out.store(ring);
    state->display_thread_handle = start_thread(display_thread, state);
    if (!state->display_thread_handle) {
        state->frame_out.store(nullptr);
        return refuse("Decoder Error (2)");
    }
    return 1;
}

int begin_mjpeg(StreamState* state)
{
    state->video_ctx = new_decoder_context(state->mjpeg_decoder, state->src_width, state->src_height);
    if (!state->video_ctx)
        return refuse("Decoder Error (2)");
    // The pictures come as full-range 4:2:0; others get a scaler of their own when they come.
    if (!prepare_scaler(state, AV_PIX_FMT_YUVJ420P, state->src_width, state->src_height, 1))
        return refuse("Decoder Error (2)");
    if (avcodec_open2(state->video_ctx, state->mjpeg_decoder, nullptr) < 0)
        return refuse("Decoder Error (4)");

    state->video_in_fill = 0;
    // The buffer holds one NV21 frame's worth of the stream, and room for one more chunk: an image
    // that has started but not ended is waited for while it fits (see decode_video_chunk).
    state->video_in.store(session_buffer(mjpeg_buffer_bytes(state), AV_INPUT_BUFFER_PADDING_SIZE));
    if (!state->video_in.load())
        return refuse("Decoder Error (2)");
    state->frame_out.store(output_frame(state));
    if (!state->frame_out.load())
        return refuse("Decoder Error (2)");
    av_image_fill_arrays(state->output_picture->data, state->output_picture->linesize, state->frame_out.load(),
                         AV_PIX_FMT_BGR24, state->out_width, state->out_height, 1);
    // The decode threshold: a quarter of one NV21 frame, at least one byte so that decoding ends.
    int threshold = state->src_width * state->src_height * 3 / 2 / 4;
    state->frame_bytes = threshold > 0 ? threshold : 1;
    return 1;
}

}  // namespace

int begin_video_session(const uint8_t* bytes)
{
    StreamState* state = stream_state;
    // A session always starts from rest, even after one that was never torn down.
    end_video_session();

    StreamHeader header;
    HeaderVerdict verdict = parse_stream_header(bytes, &header);
    state->src_width = header.width;
    state->src_height = header.height;
    if (verdict != HEADER_BAD_SIZE)
        state->stream_mode.store(header.mode);
    if (verdict != HEADER_ACCEPTED)
        return refuse(header_verdict_message(verdict));

    // The output size as the settings give it now. Above the largest size it is taken as the largest,
    // as at start-up; a size of zero or less can hold no picture and is refused.
    SessionSettings settings = session_settings();
    int out_width = settings.output_width;
    int out_height = settings.output_height;
    if (out_width < 1 || out_height < 1)
        return refuse("Invalid output resolution!");
    if (out_width > OUTPUT_WIDTH_MAX || out_height > OUTPUT_HEIGHT_MAX) {
        out_width = OUTPUT_WIDTH_MAX;
        out_height = OUTPUT_HEIGHT_MAX;
    }
    // The transform of the stored rotation, fitted to the new size.
    set_session_output_size(state, out_width, out_height);
    std::memset(state->video_out, 0, static_cast<size_t>(out_width) * out_height * 3);

    switch (header.mode) {
    case STREAM_RAW_NV21:
        return begin_raw(state);
    case STREAM_H263:
        return begin_h263(state);
    default:
        return begin_mjpeg(state);
    }
}

void end_video_session()
{
    StreamState* state = stream_state;
    if (state->display_thread_handle) {
        // The cleared write position stops the display thread; it is woken to look at it at once.
        state->frame_out.store(nullptr);
        wake_display_thread();
        while (!wait_thread(state->display_thread_handle, DISPLAY_STOP_WAIT_MS)) {
        }
        release_thread(state->display_thread_handle);
        state->display_thread_handle = nullptr;
    }
    if (state->video_parser) {
        av_parser_close(state->video_parser);
        state->video_parser = nullptr;
    }
    if (state->video_ctx)
        avcodec_free_context(&state->video_ctx);
    if (uint8_t* frame = state->frame_out.exchange(nullptr))
        av_free(frame);
    if (uint8_t* input = state->video_in.exchange(nullptr))
        av_free(input);
    release_scaler(state);
    // The pictures pointed into what was just released, or hold the decoder's buffers.
    if (state->decoded_picture)
        av_frame_unref(state->decoded_picture);
    if (state->output_picture)
        av_frame_unref(state->output_picture);
}
