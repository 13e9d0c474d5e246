// phone_simulator: the phone's side of the video and audio stream protocols, for trying the client on
// one machine without a phone.
//
//   phone_simulator [--role client|server] [--host ADDRESS] [--port N] [--kind raw|h263|mjpeg]
//                   [--size WxH] [--fps N] [--seconds N] [--audio-tag TEXT]
//
// Role "client" (the client connects to the phone, WiFi or USB): listens on host:port (default
// 127.0.0.1:4747) and answers every connection by its request: "COMMAND /videre WxH" gets the stream
// header and the video stream, "COMMAND /audire" gets the audio answer tag and an AMR-NB stream.
// Role "server" (the client waits for the phone): connects to the client's TCP server at host:port
// and sends the header and the video stream at once, connecting again whenever a stream ends.
// The video is a moving test pattern (colour bars and a bouncing box) of the phone's own frame size,
// raw NV21 or encoded by libavcodec (H.263, Motion JPEG); the audio is a beeping tone. Every request
// and phone command that arrives is logged on standard output. Ctrl+C (or --seconds) ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "tools/phone/phone_side.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

namespace {

// The five bytes the phone answers an audio request with, as the client expects them.
constexpr const char* DEFAULT_AUDIO_TAG = AUDIO_ANSWER_TAG;

constexpr int MODE_RAW_NV21 = STREAM_RAW_NV21;
constexpr int MODE_H263 = STREAM_H263;
constexpr int MODE_MJPEG = STREAM_MJPEG;

struct Options {
    std::string role = "client";
    std::string host = "127.0.0.1";
    int port = 4747;
    int mode = MODE_MJPEG;
    int width = 0;  // 0: the kind's usual size
    int height = 0;
    int fps = 15;
    int seconds = 0;  // 0: until interrupted
    std::string audio_tag = DEFAULT_AUDIO_TAG;
};

std::atomic<bool> stopping{false};
std::mutex log_lock;

void log_line(const char* format, ...)
{
    std::lock_guard<std::mutex> guard(log_lock);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
}

// Bytes as text, with anything unprintable shown as \xNN.
std::string printable(const std::string& bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

// Waits up to wait_ms for bytes; appends what came. 1 bytes came, 0 nothing yet, -1 connection over.
int receive_some(int socket, std::string* into, int wait_ms)
{
    pollfd waiting{socket, POLLIN, 0};
    int ready = poll(&waiting, 1, wait_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return 0;
    if (ready < 0)
        return -1;
    char buffer[512];
    ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR)
        return 0;
    if (got <= 0)
        return -1;
    into->append(buffer, static_cast<size_t>(got));
    return 1;
}

// The requests carry no terminator: a request is what arrives before a short pause.
std::string read_request(int socket)
{
    std::string request;
    for (int waited_ms = 0; request.empty() && waited_ms < 10000 && !stopping.load(); waited_ms += 100)
        if (receive_some(socket, &request, 100) < 0)
            return request;
    while (request.size() < 64 && receive_some(socket, &request, 50) > 0) {
    }
    return request;
}

// Logs every "COMMAND /other N" that the client sends while a stream runs; ends with the connection.
void log_commands(int socket, std::atomic<bool>* connection_over)
{
    static const std::string prefix = "COMMAND /other ";
    std::string pending;
    while (!connection_over->load()) {
        int got = receive_some(socket, &pending, 50);
        if (got < 0)
            break;
        if (got > 0)
            continue;  // a command ends where the bytes pause
        while (!pending.empty()) {
            size_t next = pending.find("COMMAND ", 1);
            std::string command = pending.substr(0, next);
            pending.erase(0, next == std::string::npos ? pending.size() : next);
            const char* name = "unknown";
            if (command.compare(0, prefix.size(), prefix) == 0) {
                int code = std::atoi(command.c_str() + prefix.size());
                name = code == CMD_ZOOM_IN        ? "zoom in"
                       : code == CMD_ZOOM_OUT     ? "zoom out"
                       : code == CMD_AUTOFOCUS    ? "auto-focus"
                       : code == CMD_TOGGLE_FLASH ? "toggle flash"
                                                  : "unknown";
            }
            log_line("command: %s (%s)", printable(command).c_str(), name);
        }
    }
    connection_over->store(true);
}

// One frame of the test pattern in planar 4:2:0: colour bars that slide, and a white box that
// bounces from side to side.
void draw_pattern(int frame, int width, int height, uint8_t* y_plane, uint8_t* u_plane, uint8_t* v_plane)
{
    static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146},  {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240},   {41, 240, 110}, {16, 128, 128}};
    int shift = frame * 4;
    int box = std::max(8, std::min(width, height) / 5);
    int span_x = std::max(1, width - box);
    int span_y = std::max(1, height - box);
    int box_x = (frame * 6) % (2 * span_x);
    int box_y = (frame * 4) % (2 * span_y);
    if (box_x > span_x)
        box_x = 2 * span_x - box_x;
    if (box_y > span_y)
        box_y = 2 * span_y - box_y;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t* bar = bars[((x + shift) * 8 / width) % 8];
            bool in_box = x >= box_x && x < box_x + box && y >= box_y && y < box_y + box;
            y_plane[y * width + x] = in_box ? 235 : bar[0];
            if ((x % 2) == 0 && (y % 2) == 0) {
                int at = (y / 2) * (width / 2) + x / 2;
                u_plane[at] = in_box ? 128 : bar[1];
                v_plane[at] = in_box ? 128 : bar[2];
            }
        }
    }
}

// Makes the encoded (or raw) bytes of one picture after another.
struct VideoSource {
    int mode = MODE_RAW_NV21;
    int width = 0;
    int height = 0;
    AVCodecContext* encoder = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    int frame = 0;

    ~VideoSource()
    {
        avcodec_free_context(&encoder);
        av_frame_free(&picture);
        av_packet_free(&packet);
    }

    bool open(int stream_mode, int frame_width, int frame_height, int fps)
    {
        mode = stream_mode;
        width = frame_width;
        height = frame_height;
        picture = av_frame_alloc();
        packet = av_packet_alloc();
        if (!picture || !packet)
            return false;
        picture->width = width;
        picture->height = height;
        picture->format = mode == MODE_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(picture, 0) < 0)
            return false;
        if (mode == MODE_RAW_NV21)
            return true;
        const AVCodec* codec = avcodec_find_encoder(mode == MODE_H263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_MJPEG);
        if (!codec)
            return false;
        encoder = avcodec_alloc_context3(codec);
        if (!encoder)
            return false;
        encoder->width = width;
        encoder->height = height;
        encoder->time_base = AVRational{1, fps};
        encoder->framerate = AVRational{fps, 1};
        encoder->pix_fmt = static_cast<AVPixelFormat>(picture->format);
        if (mode == MODE_H263) {
            encoder->bit_rate = 400000;
            encoder->gop_size = 12;
            encoder->max_b_frames = 0;
        } else {
            // A fixed quantiser keeps each image well below the client's decode threshold.
            encoder->flags |= AV_CODEC_FLAG_QSCALE;
            encoder->global_quality = FF_QP2LAMBDA * 3;
        }
        return avcodec_open2(encoder, codec, nullptr) >= 0;
    }

    // The bytes of the next picture; empty when encoding failed.
    std::vector<uint8_t> next()
    {
        std::vector<uint8_t> bytes;
        if (av_frame_make_writable(picture) < 0)
            return bytes;
        // The planes are drawn packed (line size = width) in a scratch copy, then laid into the frame.
        std::vector<uint8_t> y(static_cast<size_t>(width) * height), u(y.size() / 4), v(y.size() / 4);
        draw_pattern(frame++, width, height, y.data(), u.data(), v.data());
        if (mode == MODE_RAW_NV21) {
            bytes = y;
            bytes.reserve(y.size() * 3 / 2);
            for (size_t i = 0; i < u.size(); i++) {
                bytes.push_back(v[i]);
                bytes.push_back(u[i]);
            }
            return bytes;
        }
        for (int row = 0; row < height; row++)
            std::memcpy(picture->data[0] + row * picture->linesize[0], y.data() + row * width, width);
        for (int row = 0; row < height / 2; row++) {
            std::memcpy(picture->data[1] + row * picture->linesize[1], u.data() + row * (width / 2), width / 2);
            std::memcpy(picture->data[2] + row * picture->linesize[2], v.data() + row * (width / 2), width / 2);
        }
        picture->pts = frame;
        if (mode == MODE_MJPEG)
            picture->quality = encoder->global_quality;
        if (avcodec_send_frame(encoder, picture) < 0)
            return bytes;
        while (avcodec_receive_packet(encoder, packet) == 0) {
            bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        return bytes;
    }
};

bool deadline_passed(const Options& options, std::chrono::steady_clock::time_point started)
{
    return options.seconds > 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(options.seconds);
}

std::chrono::steady_clock::time_point program_start;

// Header, then pictures at the frame rate until the client hangs up or the simulator stops.
void stream_video(int socket, const Options& options)
{
    VideoSource source;
    if (!source.open(options.mode, options.width, options.height, options.fps)) {
        log_line("video: the encoder could not be set up");
        return;
    }
    std::vector<uint8_t> header = stream_header_bytes(options.width, options.height, options.mode);
    if (!send_whole(socket, header.data(), header.size())) {
        log_line("video: the client hung up before the header");
        return;
    }
    const char* kind = options.mode == MODE_RAW_NV21 ? "raw NV21" : options.mode == MODE_H263 ? "H.263" : "MJPEG";
    log_line("video: header %dx%d, %s, %d frames a second", options.width, options.height, kind, options.fps);

    std::atomic<bool> connection_over{false};
    std::thread commands(log_commands, socket, &connection_over);
    auto period = std::chrono::microseconds(1000000 / options.fps);
    auto next_frame = std::chrono::steady_clock::now();
    long long sent_bytes = 0;
    int frames = 0;
    while (!stopping.load() && !connection_over.load() && !deadline_passed(options, program_start)) {
        std::vector<uint8_t> bytes = source.next();
        if (bytes.empty()) {
            log_line("video: encoding failed");
            break;
        }
        if (!send_whole(socket, bytes.data(), bytes.size()))
            break;
        sent_bytes += static_cast<long long>(bytes.size());
        frames++;
        next_frame += period;
        std::this_thread::sleep_until(next_frame);
    }
    connection_over.store(true);
    commands.join();
    log_line("video: stream ended after %d frames, %lld bytes", frames, sent_bytes);
}

// The answer tag, then AMR-NB frames of a beeping tone at the pace of speech (20 ms a frame).
void stream_audio(int socket, const Options& options)
{
    if (!send_whole(socket, options.audio_tag.data(), AUDIO_ANSWER_BYTES)) {
        log_line("audio: the client hung up before the answer");
        return;
    }
    AmrEncoder encoder;
    if (!open_amr_encoder(12200, false, &encoder)) {
        log_line("audio: no AMR-NB encoder (libavcodec-extra carries it)");
        return;
    }
    log_line("audio: answer \"%s\", AMR-NB 12.2 kbit/s", printable(options.audio_tag.substr(0, 5)).c_str());
    long long sample_index = 0;
    auto next_frame = std::chrono::steady_clock::now();
    int frames = 0;
    bool open = true;
    int16_t pcm[AMR_SAMPLES_PER_FRAME];
    std::vector<std::vector<uint8_t>> packets;
    while (open && !stopping.load() && !deadline_passed(options, program_start)) {
        int64_t pts = sample_index;
        for (int i = 0; i < AMR_SAMPLES_PER_FRAME; i++, sample_index++) {
            // 440 Hz for half a second, then half a second of quiet.
            bool beeping = (sample_index / 4000) % 2 == 0;
            double phase = 2.0 * 3.14159265358979 * 440.0 * static_cast<double>(sample_index) / AMR_SAMPLE_RATE;
            pcm[i] = beeping ? static_cast<int16_t>(8000.0 * std::sin(phase)) : 0;
        }
        packets.clear();
        if (!encode_amr_frame(&encoder, pcm, pts, &packets))
            break;
        for (size_t i = 0; open && i < packets.size(); i++, frames++)
            open = send_whole(socket, packets[i].data(), packets[i].size());
        next_frame += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next_frame);
    }
    log_line("audio: stream ended after %d frames", frames);
    close_amr_encoder(&encoder);
}

// One connection of the client role: the request decides what it gets.
void serve_connection(int socket, Options options)
{
    std::string request = read_request(socket);
    static const std::string video = "COMMAND /videre ";
    static const std::string audio("COMMAND /audire\0", 16);
    if (request.compare(0, video.size(), video) == 0) {
        int width = 0, height = 0;
        std::sscanf(request.c_str() + video.size(), "%dx%d", &width, &height);
        log_line("request: %s (the client asks for %dx%d; the phone sends its own size)", printable(request).c_str(),
                 width, height);
        stream_video(socket, options);
    } else if (request.compare(0, audio.size(), audio) == 0) {
        log_line("request: %s", printable(request).c_str());
        stream_audio(socket, options);
    } else if (request.empty()) {
        log_line("request: none arrived");
    } else {
        log_line("request: %s (unknown)", printable(request).c_str());
    }
    close(socket);
}

sockaddr_in address_of(const Options& options, bool* valid)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    *valid = inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) == 1;
    return address;
}

int run_for_client_methods(const Options& options)
{
    bool valid = false;
    sockaddr_in address = address_of(options, &valid);
    int listener = valid ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    int yes = 1;
    if (listener == -1 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        std::fprintf(stderr, "phone_simulator: cannot listen on %s:%d: %s\n", options.host.c_str(), options.port,
                     std::strerror(errno));
        return 1;
    }
    log_line("listening on %s:%d as the phone; connect the client with WiFi (or USB) to it", options.host.c_str(),
             options.port);
    std::vector<std::thread> connections;
    while (!stopping.load() && !deadline_passed(options, program_start)) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 200) != 1)
            continue;
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection == -1)
            continue;
        log_line("client connected");
        connections.emplace_back(serve_connection, connection, options);
    }
    stopping.store(true);
    for (auto& connection : connections)
        connection.join();
    close(listener);
    return 0;
}

int run_for_server_methods(const Options& options)
{
    bool valid = false;
    sockaddr_in address = address_of(options, &valid);
    if (!valid) {
        std::fprintf(stderr, "phone_simulator: %s is no IPv4 address\n", options.host.c_str());
        return 1;
    }
    log_line("connecting to the client's server at %s:%d (choose WiFi Server in the client)", options.host.c_str(),
             options.port);
    bool waiting_said = false;
    while (!stopping.load() && !deadline_passed(options, program_start)) {
        int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection != -1 && connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            log_line("connected to the client");
            waiting_said = false;
            stream_video(connection, options);
        } else if (!waiting_said) {
            log_line("the client is not waiting yet; trying every half second");
            waiting_said = true;
        }
        if (connection != -1)
            close(connection);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return 0;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: phone_simulator [--role client|server] [--host ADDRESS] [--port N]\n"
                 "                       [--kind raw|h263|mjpeg] [--size WxH] [--fps N] [--seconds N]\n"
                 "                       [--audio-tag TEXT]\n");
}

bool parse(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; i += 2) {
        std::string key = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string value = argv[i + 1];
        if (key == "--role" && (value == "client" || value == "server")) {
            options->role = value;
        } else if (key == "--host") {
            options->host = value;
        } else if (key == "--port") {
            options->port = std::atoi(value.c_str());
        } else if (key == "--kind" && value == "raw") {
            options->mode = MODE_RAW_NV21;
        } else if (key == "--kind" && value == "h263") {
            options->mode = MODE_H263;
        } else if (key == "--kind" && value == "mjpeg") {
            options->mode = MODE_MJPEG;
        } else if (key == "--size") {
            if (std::sscanf(value.c_str(), "%dx%d", &options->width, &options->height) != 2)
                return false;
        } else if (key == "--fps") {
            options->fps = std::atoi(value.c_str());
        } else if (key == "--seconds") {
            options->seconds = std::atoi(value.c_str());
        } else if (key == "--audio-tag" && value.size() == 5) {
            options->audio_tag = value;
        } else {
            return false;
        }
    }
    if (options->width == 0 && options->height == 0) {
        options->width = options->mode == MODE_H263 ? 352 : 320;
        options->height = options->mode == MODE_H263 ? 288 : 240;
    }
    return options->port > 0 && options->port < 65536 && options->fps > 0 && options->fps <= 60 &&
           options->seconds >= 0;
}

bool size_fits(const Options& options)
{
    int w = options.width, h = options.height;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535 || w % 2 || h % 2) {
        std::fprintf(stderr, "phone_simulator: the size must be even and positive\n");
        return false;
    }
    if (options.mode == MODE_H263) {
        static const int sizes[][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
        for (const auto& size : sizes)
            if (size[0] == w && size[1] == h)
                return true;
        std::fprintf(stderr, "phone_simulator: H.263 takes 128x96, 176x144, 352x288, 704x576 or 1408x1152\n");
        return false;
    }
    // The client's input buffers need a frame of at least one chunk (raw) or a threshold that fits.
    if (w * h < 3626) {
        std::fprintf(stderr, "phone_simulator: the frame is too small for the client's buffers\n");
        return false;
    }
    return true;
}

void on_interrupt(int)
{
    stopping.store(true);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    if (!size_fits(options))
        return 2;
    av_log_set_level(AV_LOG_ERROR);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    program_start = std::chrono::steady_clock::now();
    return options.role == "client" ? run_for_client_methods(options) : run_for_server_methods(options);
}
