// Frames per second of decode_video_chunk + present_frame for each stream kind, on one thread, and
// the allocations made per chunk once the stream runs (steady state: the last three quarters of it).
// For H.263 the benchmark takes the display thread's place and presents each new ring slot at once,
// without the 25 ms pacing, so that the figure is the decoding and drawing alone.
//
// The hostile rows feed an MJPEG session with a 4096x4096 header (a buffer of over 6 MB) bytes that
// hold no image: the threshold and 20 chunks past it. Their figure is the input rate, beside the input
// rate of the real streams.
//
// With --write-inputs DIR it writes the same streams as files, for scripts/run-bench-video to time
// the ffmpeg command line on them beside these figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "pipeline/chunk_decoding.h"
#include "pipeline/frame_transform.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/thread.h"
#include "tests/support/media_encoder.h"
#include "tests/support/phone_standin.h"

// Every allocation of the process goes through these while counting is on.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void count()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}
void* calloc(size_t count_of, size_t size)
{
    count();
    return __libc_calloc(count_of, size);
}
void* realloc(void* pointer, size_t size)
{
    count();
    return __libc_realloc(pointer, size);
}
int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    count();
    *pointer = __libc_memalign(alignment, size);
    return *pointer ? 0 : ENOMEM;
}
void* aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}
}

namespace {

struct VideoCase {
    const char* name;  // also the input file's name
    int mode;
    int width, height;
    int frames;
};

const VideoCase video_cases[] = {
    {"mjpeg_640x480", STREAM_MJPEG, 640, 480, 300},
    {"mjpeg_1280x960", STREAM_MJPEG, 1280, 960, 120},
    {"h263_352x288", STREAM_H263, 352, 288, 600},
    {"nv21_640x480", STREAM_RAW_NV21, 640, 480, 100},
};

// The stream as the encoder made it (what the ffmpeg command line reads).
std::vector<uint8_t> encoded_stream(const VideoCase& c)
{
    switch (c.mode) {
    case STREAM_MJPEG:
        return join_images(encode_jpeg_images(c.width, c.height, c.frames, AV_PIX_FMT_YUVJ420P, 4));
    case STREAM_H263:
        return encode_h263_stream(c.width, c.height, c.frames);
    default:
        return make_nv21_stream(c.width, c.height, c.frames);
    }
}

std::vector<uint8_t> region(VIDEO_REGION_BYTES);
std::vector<uint8_t> audio(AUDIO_REGION_BYTES);

void decode_stream(benchmark::State& bench, const VideoCase* c)
{
    std::vector<uint8_t> stream = encoded_stream(*c);
    // MJPEG: bytes with no image after the last one, so that every image passes the threshold.
    if (c->mode == STREAM_MJPEG)
        stream.resize(stream.size() + static_cast<size_t>(c->width) * c->height * 3 / 8 + 2 * VIDEO_CHUNK_BYTES, 0);
    stream.resize((stream.size() + VIDEO_CHUNK_BYTES - 1) / VIDEO_CHUNK_BYTES * VIDEO_CHUNK_BYTES, 0);
    size_t chunks = stream.size() / VIDEO_CHUNK_BYTES;
    // The parser keeps the last H.263 frame until a next one would start.
    int pictures = c->mode == STREAM_H263 ? c->frames - 1 : c->frames;
    SessionSettings settings;
    settings.output_width = static_cast<int16_t>(c->width);
    settings.output_height = static_cast<int16_t>(c->height);
    set_session_settings(settings);
    std::vector<uint8_t> header = stream_header_bytes(c->width, c->height, c->mode);
    StreamState* state = stream_state;
    long steady_allocations = 0;
    long steady_chunks = 0;
    long presented = 0;

    for (auto _ : bench) {
        bench.PauseTiming();
        if (!begin_video_session(header.data())) {
            bench.SkipWithError("set-up failed");
            return;
        }
        uint8_t* ring = state->video_in.load();
        if (c->mode == STREAM_H263) {
            state->frame_out.store(nullptr);
            wait_thread(state->display_thread_handle, 5000);
            release_thread(state->display_thread_handle);
            state->display_thread_handle = nullptr;
            state->frame_out.store(ring);
        }
        bench.ResumeTiming();
        int shown = 0;
        for (size_t i = 0; i < chunks; i++) {
            if (i == chunks / 4) {
                allocations.store(0);
                counting.store(true);
            }
            if (!decode_video_chunk(stream.data() + i * VIDEO_CHUNK_BYTES)) {
                bench.SkipWithError("decoding failed");
                break;
            }
            if (c->mode == STREAM_H263) {
                for (int made = state->frames_made.load(); shown < made; shown++) {
                    present_frame(state, ring + static_cast<size_t>(shown % 10) * state->frame_bytes);
                    state->frames_shown.store(shown + 1);
                }
            }
        }
        counting.store(false);
        steady_allocations += allocations.load();
        steady_chunks += static_cast<long>(chunks - chunks / 4);
        presented += c->mode == STREAM_H263 ? shown : pictures;
        bench.PauseTiming();
        if (c->mode == STREAM_H263)
            state->frame_out.store(nullptr);
        end_video_session();
        bench.ResumeTiming();
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(stream.size()));
    bench.counters["fps"] = benchmark::Counter(static_cast<double>(presented), benchmark::Counter::kIsRate);
    bench.counters["allocs_per_chunk"] =
        benchmark::Counter(steady_chunks ? static_cast<double>(steady_allocations) / steady_chunks : 0.0);
    bench.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks));
}

struct HostileCase {
    const char* name;
    std::vector<uint8_t> pattern;  // repeated over the whole input
    std::vector<uint8_t> opening;  // written over its start
};

const HostileCase hostile_cases[] = {
    {"mjpeg_start_markers_4096x4096", {0xFF, 0xD8}, {}},
    {"mjpeg_zeros_4096x4096", {0x00}, {}},
    {"mjpeg_open_image_4096x4096", {0x00}, {0xFF, 0xD8}},  // an image that never ends
};

void decode_hostile(benchmark::State& bench, const HostileCase* c)
{
    constexpr int side = 4096;
    int threshold = side * side * 3 / 2 / 4;
    size_t chunks = static_cast<size_t>(threshold + VIDEO_CHUNK_BYTES - 1) / VIDEO_CHUNK_BYTES + 20;
    std::vector<uint8_t> stream(chunks * VIDEO_CHUNK_BYTES);
    for (size_t i = 0; i < stream.size(); i++)
        stream[i] = c->pattern[i % c->pattern.size()];
    std::copy(c->opening.begin(), c->opening.end(), stream.begin());
    SessionSettings settings;
    settings.output_width = 320;
    settings.output_height = 240;
    set_session_settings(settings);
    std::vector<uint8_t> header = stream_header_bytes(side, side, STREAM_MJPEG);
    for (auto _ : bench) {
        bench.PauseTiming();
        if (!begin_video_session(header.data())) {
            bench.SkipWithError("set-up failed");
            return;
        }
        bench.ResumeTiming();
        for (size_t i = 0; i < chunks; i++)
            decode_video_chunk(stream.data() + i * VIDEO_CHUNK_BYTES);
        bench.PauseTiming();
        end_video_session();
        bench.ResumeTiming();
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(stream.size()));
    bench.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks));
}

int write_inputs(const char* folder)
{
    for (const VideoCase& c : video_cases) {
        std::string path = std::string(folder) + "/" + c.name;
        std::vector<uint8_t> stream = encoded_stream(c);
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file || std::fwrite(stream.data(), 1, stream.size(), file) != stream.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::fclose(file);
        std::printf("%s %d\n", c.name, c.mode == STREAM_H263 ? c.frames - 1 : c.frames);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    if (argc == 3 && std::strcmp(argv[1], "--write-inputs") == 0)
        return write_inputs(argv[2]);
    stream_state = new StreamState(region.data(), audio.data());
    if (!init_media())
        return 1;
    for (const VideoCase& c : video_cases)
        benchmark::RegisterBenchmark(c.name, decode_stream, &c)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    for (const HostileCase& c : hostile_cases)
        benchmark::RegisterBenchmark(c.name, decode_hostile, &c)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete stream_state;
    return 0;
}
