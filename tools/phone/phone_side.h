// The phone's side of the stream protocols: what the phone app sends, for the phone stand-in of the
// suites and for the phone simulator, so that both speak the same bytes as the client expects them.
//
// The stream modes and phone command codes are the pipeline's own (StreamMode in
// pipeline/stream_state.h, PhoneCommand in pipeline/video_session.h); this adds the sender's half.
// Plain functions; any thread. An AmrEncoder belongs to its caller and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// Header bytes as the phone sends them: width and height big-endian, then the mode byte.
std::vector<uint8_t> stream_header_bytes(int width, int height, int mode);

// Sends all `length` bytes on a blocking socket (retrying after signals, never raising SIGPIPE);
// 1 when all went, 0 when the connection is over.
int send_whole(int socket, const void* data, size_t length);

// An AMR-NB encoder (FFmpeg's libopencore_amrnb): 8 kHz mono, 160 samples a frame, one packet per
// frame with its header byte first.
constexpr int AMR_SAMPLES_PER_FRAME = 160;
constexpr int AMR_SAMPLE_RATE = 8000;

struct AmrEncoder {
    AVCodecContext* context = nullptr;
    AVFrame* input = nullptr;
    AVPacket* packet = nullptr;
};

// Opens the encoder at bit_rate (4750 to 12200 bits per second), with discontinuous transmission
// (silence frames) when dtx. 1 on success; 0 with nothing held (no encoder: libavcodec-extra lacks).
int open_amr_encoder(int bit_rate, bool dtx, AmrEncoder* encoder);

// Encodes one frame of AMR_SAMPLES_PER_FRAME samples; appends each packet the encoder gives (it
// holds a little back at the start). 1 on success, 0 when encoding failed.
int encode_amr_frame(AmrEncoder* encoder, const int16_t* samples, int64_t pts,
                     std::vector<std::vector<uint8_t>>* packets);

// Drains and releases the encoder; safe on one never opened or closed already.
void close_amr_encoder(AmrEncoder* encoder);
