// The client's CPU time during one video session against tools/phone_simulator: the real video
// session thread (and, for H.263, its display thread) on a TCP connection to the simulator, with the
// shared regions replaced by ordinary buffers. scripts/measure-session-cpu starts the simulator and
// this program, and pauses the simulator to measure a phone that stops sending.
//
//   bench_video_session_cpu PORT WARMUP_MS WINDOW_MS
//
// Connects to 127.0.0.1:PORT, lets the session run WARMUP_MS, then prints the CPU time of the whole
// process over the next WINDOW_MS as a share of one core ("cpu_percent 12.3"), and stops the session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/thread.h"

namespace {

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int connect_loopback(int port)
{
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The simulator may still be starting.
    for (int tries = 0; connection >= 0 && tries < 100; tries++) {
        if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (connection >= 0)
        close(connection);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_video_session_cpu PORT WARMUP_MS WINDOW_MS\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int warmup_ms = std::atoi(argv[2]);
    int window_ms = std::atoi(argv[3]);
    av_log_set_level(AV_LOG_ERROR);
    std::vector<uint8_t> region(VIDEO_REGION_BYTES);
    std::vector<uint8_t> audio(AUDIO_REGION_BYTES);
    stream_state = new StreamState(region.data(), audio.data());
    if (!init_media())
        return 1;
    int connection = connect_loopback(port);
    if (connection < 0) {
        std::fprintf(stderr, "no simulator on port %d\n", port);
        return 1;
    }
    ThreadHandle* thread = start_video_thread(connection);
    if (!thread)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(warmup_ms));
    double cpu_before = cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    double cpu = cpu_seconds() - cpu_before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::printf("cpu_percent %.1f\n", 100.0 * cpu / wall);
    std::fflush(stdout);
    video_running.store(0);
    interrupt_video_session();
    int ended = wait_thread(thread, 5000);
    release_thread(thread);
    if (ended)
        delete stream_state;
    return ended ? 0 : 1;
}
