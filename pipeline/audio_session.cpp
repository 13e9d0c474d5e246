#include "pipeline/audio_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/link_sockets.h"
#include "pipeline/amr_frames.h"
#include "pipeline/stream_state.h"
#include "platform/message_box.h"
#include "platform/thread.h"

std::atomic<uint8_t> audio_running{0};

namespace {

constexpr int AUDIO_IN_BYTES = 1024;
constexpr int PCM_BUF_BYTES = 8192;
// The request goes out with its terminating zero: 16 bytes.
constexpr char AUDIO_REQUEST[] = "COMMAND /audire";
static_assert(sizeof AUDIO_REQUEST == 16);

// Adds a decoded frame's samples to the block in the making and hands the block off once full.
// Whatever the decoder delivers, nothing is written past the block: samples beyond it are dropped.
int take_pcm(StreamState* state, const AVFrame* frame)
{
    if (frame->format != AV_SAMPLE_FMT_S16)
        return 0;
    int64_t delivered = static_cast<int64_t>(frame->nb_samples) * frame->ch_layout.nb_channels * 2;
    if (delivered > frame->linesize[0])
        delivered = frame->linesize[0];  // packed samples all lie in the first plane
    if (delivered <= 0 || !frame->data[0])
        return 1;
    int room = AUDIO_BLOCK_BYTES - state->pcm_fill;
    int taken = delivered < room ? static_cast<int>(delivered) : room;
    std::memcpy(state->pcm_buf + state->pcm_fill, frame->data[0], taken);
    state->pcm_fill += taken;
    if (state->pcm_fill >= AUDIO_BLOCK_BYTES) {
        std::memcpy(state->audio_out, state->pcm_buf, AUDIO_BLOCK_BYTES);
        state->pcm_fill = 0;
    }
    return 1;
}

// Decodes one whole frame; 1 when it went well, 0 on any decoder error or a foreign sample format.
int decode_frame(StreamState* state, uint8_t* frame, int frame_bytes)
{
    AVPacket* packet = state->audio_packet;
    packet->data = frame;
    packet->size = frame_bytes;
    // The packet has no buffer of its own, so the decoder takes a copy: audio_in is free again after.
    int result = avcodec_send_packet(state->audio_ctx, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (result < 0)
        return 0;
    for (;;) {
        result = avcodec_receive_frame(state->audio_ctx, state->audio_frame);
        if (result == AVERROR(EAGAIN))
            return 1;
        if (result < 0)
            return 0;
        int taken = take_pcm(state, state->audio_frame);
        av_frame_unref(state->audio_frame);
        if (!taken)
            return 0;
    }
}

}  // namespace

ThreadHandle* start_audio_thread(int socket)
{
    return start_session_thread(&audio_session_socket, audio_running, audio_thread, socket);
}

int audio_thread(void* socket_arg)
{
    int connection = static_cast<int>(reinterpret_cast<intptr_t>(socket_arg));
    char request[sizeof AUDIO_REQUEST];
    uint8_t answer[8];
    uint8_t piece[AUDIO_PIECE_BYTES];

    if (!begin_audio_session())
        goto teardown;

    std::memcpy(request, AUDIO_REQUEST, sizeof request);
    if (!transfer_exact(connection, request, sizeof request, TRANSFER_SEND)) {
        report(audio_running, "Connection lost! (Audio)");
        goto teardown;
    }

    // The zero byte behind the five received ones makes the comparison one of the whole tag.
    std::memset(answer, 0, sizeof answer);
    if (!transfer_exact(connection, answer, AUDIO_ANSWER_BYTES, TRANSFER_RECEIVE)) {
        report(audio_running, "Connection reset (audio)!\nQuillvex is probably busy with another client.");
        goto teardown;
    }
    if (std::memcmp(answer, AUDIO_ANSWER_TAG, sizeof AUDIO_ANSWER_TAG) != 0) {
        report(audio_running, "Invalid data stream (audio)");
        goto teardown;
    }

    // A piece cut short by the end of the connection is dropped; so is everything after a failed decode.
    while (audio_running.load()) {
        if (!transfer_exact(connection, piece, AUDIO_PIECE_BYTES, TRANSFER_RECEIVE) || !decode_audio_chunk(piece))
            break;
    }

teardown:
    unregister_session_socket(&audio_session_socket);
    close_phone_socket(connection);
    end_audio_session();
    return 1;
}

int begin_audio_session()
{
    StreamState* state = stream_state;
    state->audio_ctx = avcodec_alloc_context3(state->amr_decoder);
    if (!state->audio_ctx || avcodec_open2(state->audio_ctx, state->amr_decoder, nullptr) < 0) {
        report(audio_running, "Decoder Error (5)");
        return 0;
    }
    state->pcm_fill = 0;
    state->audio_in_fill = 0;
    state->audio_in = static_cast<uint8_t*>(std::calloc(AUDIO_IN_BYTES, 1));
    state->pcm_buf = static_cast<uint8_t*>(std::malloc(PCM_BUF_BYTES));
    state->audio_frame = av_frame_alloc();
    if (!state->audio_in || !state->pcm_buf || !state->audio_frame) {
        // The session cannot go on without any of them; it ends through the teardown like a failed open.
        report(audio_running, "Decoder Error (5)");
        return 0;
    }
    return 1;
}

int decode_audio_chunk(const uint8_t* piece)
{
    StreamState* state = stream_state;
    // Between pieces at most AUDIO_PIECE_BYTES - 1 bytes wait, so audio_in never holds more than 63.
    std::memcpy(state->audio_in + state->audio_in_fill, piece, AUDIO_PIECE_BYTES);
    state->audio_in_fill += AUDIO_PIECE_BYTES;

    // A frame is decoded only while a piece's worth waits: the longest frame is then always whole.
    int used = 0;
    while (state->audio_in_fill - used >= AUDIO_PIECE_BYTES) {
        int frame_bytes = amr_cut_frame(state->audio_in + used, state->audio_in_fill - used);
        if (!decode_frame(state, state->audio_in + used, frame_bytes))
            return 0;
        used += frame_bytes;
    }
    std::memmove(state->audio_in, state->audio_in + used, state->audio_in_fill - used);
    state->audio_in_fill -= used;
    return 1;
}

void end_audio_session()
{
    StreamState* state = stream_state;
    std::memset(state->audio_out, 0, AUDIO_REGION_BYTES);
    avcodec_free_context(&state->audio_ctx);  // closes it first; harmless when none is set
    av_frame_free(&state->audio_frame);
    std::free(state->audio_in);
    state->audio_in = nullptr;
    std::free(state->pcm_buf);
    state->pcm_buf = nullptr;
}

void interrupt_audio_session()
{
    interrupt_session_socket(&audio_session_socket);
}
