#include "pipeline/stream_state.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/drawing.h"
#include "platform/message_box.h"

StreamState* stream_state = nullptr;

StreamState::StreamState(uint8_t* video_out_view, uint8_t* audio_out_view)
    : video_out(video_out_view), audio_out(audio_out_view)
{
}

StreamState::~StreamState()
{
    av_frame_free(&decoded_picture);
    av_frame_free(&output_picture);
    av_packet_free(&video_packet);
    av_packet_free(&audio_packet);
    if (gdiplus_token != 0) {
        stop_drawing(gdiplus_token);
        gdiplus_token = 0;
    }
}

int init_media()
{
    StreamState* state = stream_state;
    // Current libavcodec registers its codecs by itself. The packets are allocated once here, since
    // FFmpeg 5.1 has no caller-owned packet set-up any more; av_packet_alloc gives the defaults.
    if (!state->video_packet)
        state->video_packet = av_packet_alloc();
    if (!state->audio_packet)
        state->audio_packet = av_packet_alloc();

    state->h263_decoder = avcodec_find_decoder(AV_CODEC_ID_H263);
    state->mjpeg_decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    // The id look-up gives FFmpeg's own AMR-NB decoder first; the session wants opencore's.
    state->amr_decoder = avcodec_find_decoder_by_name("libopencore_amrnb");
    if (!state->h263_decoder || !state->mjpeg_decoder || !state->amr_decoder || !state->video_packet ||
        !state->audio_packet) {
        show_message_box("Decoder Error (1)", "Error", MESSAGE_ICON_WARNING);
        return 0;
    }

    if (start_drawing(&state->gdiplus_token) != 0) {
        state->gdiplus_token = 0;
        show_message_box("Error: Gdi+ failed!", "Error", MESSAGE_ICON_WARNING);
        return 0;
    }

    state->decoded_picture = av_frame_alloc();
    state->output_picture = av_frame_alloc();
    if (!state->decoded_picture || !state->output_picture) {
        // Every session lays its planes over these two; without them no session can run.
        show_message_box("Decoder Error (1)", "Error", MESSAGE_ICON_WARNING);
        return 0;
    }
    return 1;
}
