/*
 * Helpers for the phone's side of the link: a five-byte stream header, a send loop that blocks
 * until every byte has gone, and a libavcodec AMR-NB encoder kept in one AmrEncoder.
 * open_amr_encoder must succeed before encode_amr_frame is called. close_amr_encoder frees
 * whatever open allocated, even after a partial failure.
 */
#include "tools/phone/phone_side.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

std::vector<uint8_t> stream_header_bytes(int width, int height, int mode)
{
    // Width and height are big-endian 16-bit values, followed by the mode byte; 640x480 in mode 2
    // gives 02 80 01 E0 02.
    return {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), static_cast<uint8_t>(height >> 8),
            static_cast<uint8_t>(height), static_cast<uint8_t>(mode)};
}

int send_whole(int socket, const void* data, size_t length)
{
    auto* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Returns 1 only when
        // every byte has gone, at once for length 0, and 0 on error or a zero-byte send.
        ssize_t sent = send(socket, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return 0;
        at += sent;
        length -= static_cast<size_t>(sent);
    }
    return 1;
}

int open_amr_encoder(int bit_rate, bool dtx, AmrEncoder* encoder)
{
    // Null when FFmpeg was built without this encoder.
    const AVCodec* codec = avcodec_find_encoder_by_name("libopencore_amrnb");
    if (!codec)
        return 0;
    encoder->context = avcodec_alloc_context3(codec);
    encoder->input = av_frame_alloc();
    encoder->packet = av_packet_alloc();
    AVCodecContext* context = encoder->context;
    bool ok = context && encoder->input && encoder->packet;
    if (ok) {
        context->sample_rate = AMR_SAMPLE_RATE;
        context->sample_fmt = AV_SAMPLE_FMT_S16;
        context->ch_layout = AV_CHANNEL_LAYOUT_MONO;
        context->bit_rate = bit_rate;
        // dtx is a private option of the encoder, so it goes on priv_data before opening.
        av_opt_set_int(context->priv_data, "dtx", dtx ? 1 : 0, 0);
        // The frame size must equal AMR_SAMPLES_PER_FRAME, because encode_amr_frame copies exactly
        // that many samples.
        ok = avcodec_open2(context, codec, nullptr) >= 0 && context->frame_size == AMR_SAMPLES_PER_FRAME;
    }
    if (ok) {
        encoder->input->nb_samples = AMR_SAMPLES_PER_FRAME;
        encoder->input->format = AV_SAMPLE_FMT_S16;
        encoder->input->sample_rate = AMR_SAMPLE_RATE;
        // The input buffer is allocated once here and reused for every frame.
        ok = av_channel_layout_copy(&encoder->input->ch_layout, &context->ch_layout) >= 0 &&
             av_frame_get_buffer(encoder->input, 0) >= 0;
    }
    // Partial allocations are freed, leaving the pointers null.
    if (!ok)
        close_amr_encoder(encoder);
    return ok ? 1 : 0;
}

int encode_amr_frame(AmrEncoder* encoder, const int16_t* samples, int64_t pts,
                     std::vector<std::vector<uint8_t>>* packets)
{
    // Gives the frame a buffer of its own if the encoder still holds a reference to the last one.
    if (av_frame_make_writable(encoder->input) < 0)
        return 0;
    std::memcpy(encoder->input->data[0], samples, AMR_SAMPLES_PER_FRAME * sizeof(int16_t));
    encoder->input->pts = pts;
    if (avcodec_send_frame(encoder->context, encoder->input) < 0)
        return 0;
    // Collects every packet now ready, which may be none; the function still returns 1 in that
    // case.
    while (avcodec_receive_packet(encoder->context, encoder->packet) == 0) {
        packets->emplace_back(encoder->packet->data, encoder->packet->data + encoder->packet->size);
        av_packet_unref(encoder->packet);
    }
    return 1;
}

void close_amr_encoder(AmrEncoder* encoder)
{
    // Drained first, so that the encoder is not closed with samples still queued.
    if (encoder->context && avcodec_is_open(encoder->context) && encoder->packet &&
        avcodec_send_frame(encoder->context, nullptr) >= 0) {
        while (avcodec_receive_packet(encoder->context, encoder->packet) == 0)
            av_packet_unref(encoder->packet);
    }
    // These calls accept null and null the pointers, so closing after a failed open, or twice,
    // does nothing more.
    av_packet_free(&encoder->packet);
    av_frame_free(&encoder->input);
    avcodec_free_context(&encoder->context);
}
