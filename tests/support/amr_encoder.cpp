/*
 * Makes AMR-NB test frames from generated audio and decodes frames back to 16-bit PCM through
 * FFmpeg's libopencore_amrnb decoder. encode_amr_frames feeds one frame of samples at a time from
 * fill_samples into the encoder helpers and trims the result to the count asked for.
 * decode_amr_frames sends each frame as its own packet and collects the mono S16 output in order.
 */
#include "tests/support/amr_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstring>

#include "pipeline/audio_session.h"
#include "tools/phone/phone_side.h"

namespace {

constexpr int SAMPLES_PER_FRAME = AMR_SAMPLES_PER_FRAME;
constexpr int TONE_FRAMES_WITH_DTX = 8;

// Each call advances the shared seed once per sample, so the noise keeps running across frames
// instead of restarting.
void fill_samples(int16_t* samples, int frame_index, bool silent, uint32_t* seed)
{
    for (int i = 0; i < SAMPLES_PER_FRAME; i++) {
        *seed = *seed * 1103515245u + 12345u;
        // The top bits of the seed mapped to -200..200; silent frames keep only an eighth of it
        // (-25..25).
        int noise = static_cast<int>((*seed >> 16) % 401) - 200;
        if (silent) {
            samples[i] = static_cast<int16_t>(noise / 8);
            continue;
        }
        // A tone whose pitch rises from frame to frame, so that no two frames are alike.
        double t = frame_index * SAMPLES_PER_FRAME + i;
        // Amplitude 9000 plus at most 200 of noise peaks at 9200, well inside int16 range, so the
        // cast never wraps.
        double tone = 9000.0 * std::sin(t * 0.04 * (1.0 + frame_index * 0.03));
        samples[i] = static_cast<int16_t>(tone + noise);
    }
}

}  // namespace

std::vector<AmrFrame> encode_amr_frames(int bit_rate, int count, bool dtx)
{
    std::vector<AmrFrame> frames;
    AmrEncoder encoder;
    bool ok = open_amr_encoder(bit_rate, dtx, &encoder);
    uint32_t seed = 7;
    int16_t samples[SAMPLES_PER_FRAME];
    // The encoder holds back a little at the start, so a few more inputs than frames are needed.
    for (int index = 0; ok && static_cast<int>(frames.size()) < count && index < count * 2 + 16; index++) {
        // With dtx, inputs 0 to 7 carry the tone and every later input is the quiet noise.
        fill_samples(samples, index, dtx && index >= TONE_FRAMES_WITH_DTX, &seed);
        ok = encode_amr_frame(&encoder, samples, static_cast<int64_t>(index) * SAMPLES_PER_FRAME, &frames);
    }
    close_amr_encoder(&encoder);
    // Too few frames counts as a failure, like an encoder error, so callers get all the frames or
    // none.
    if (!ok || static_cast<int>(frames.size()) < count)
        return {};
    // Drops any frames produced past count.
    frames.resize(count);
    return frames;
}

std::vector<uint8_t> join_amr_frames(const std::vector<AmrFrame>& frames)
{
    std::vector<uint8_t> bytes;
    for (const AmrFrame& frame : frames)
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

std::vector<uint8_t> decode_amr_frames(const std::vector<AmrFrame>& frames)
{
    std::vector<uint8_t> pcm;
    const AVCodec* decoder = avcodec_find_decoder_by_name("libopencore_amrnb");
    if (!decoder)
        return pcm;
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    AVFrame* output = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool ok = context && output && packet && avcodec_open2(context, decoder, nullptr) >= 0;
    for (size_t i = 0; ok && i < frames.size(); i++) {
        ok = av_new_packet(packet, static_cast<int>(frames[i].size())) >= 0;
        if (!ok)
            break;
        std::memcpy(packet->data, frames[i].data(), frames[i].size());
        ok = avcodec_send_packet(context, packet) >= 0;
        av_packet_unref(packet);
        while (ok && avcodec_receive_frame(context, output) == 0) {
            ok = output->format == AV_SAMPLE_FMT_S16 && output->ch_layout.nb_channels == 1;
            const uint8_t* samples = output->data[0];
            if (ok)
                pcm.insert(pcm.end(), samples, samples + output->nb_samples * 2);
            av_frame_unref(output);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&output);
    avcodec_free_context(&context);
    if (!ok)
        return {};
    return pcm;
}

std::vector<uint8_t> audio_answer_bytes()
{
    return std::vector<uint8_t>(AUDIO_ANSWER_TAG, AUDIO_ANSWER_TAG + AUDIO_ANSWER_BYTES);
}
