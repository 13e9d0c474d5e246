// present_frame for every rotation setting at 320x240, 640x480 and 1280x960, beside a memcpy of the
// same W x H x 3 bytes measured in the same run; a table of the ratios follows the usual output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/frame_transform.h"
#include "pipeline/rotate_kernels.h"
#include "pipeline/stream_state.h"

namespace {

// Indexed by the rotation value given to set_rotation, so each name labels the setting with that
// number in benchmark names and in the ratio table.
const char* const setting_names[] = {"none", "plus90_crop", "minus90_crop", "plus90_fit", "minus90_fit"};
// main looks a kernel up as kernel_names[2 - kernel], and the ratio table prints its columns in
// this order, so both depend on this order matching the kernel constants.
const char* const kernel_names[] = {"avx512", "avx2", "portable"};  // highest level first
const int sizes[][2] = {{320, 240}, {640, 480}, {1280, 960}};

// A linear congruential generator from a fixed seed gives the same bytes on every run; the top
// byte of each step is kept because the low bits of such a generator repeat quickly.
std::vector<uint8_t> make_frame(int width, int height)
{
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3);
    uint32_t x = 12345;
    for (auto& byte : frame) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return frame;
}

void bench_memcpy(benchmark::State& run, int width, int height)
{
    // The region has VIDEO_REGION_BYTES like the one present_frame writes, but only the frame's
    // bytes are copied: 1280 x 960 x 3 = 3,686,400 at the largest size.
    std::vector<uint8_t> region(VIDEO_REGION_BYTES);
    std::vector<uint8_t> frame = make_frame(width, height);
    for (auto _ : run) {
        std::memcpy(region.data(), frame.data(), frame.size());
        // Without these two calls the compiler could drop the copy, whose result is never read.
        benchmark::DoNotOptimize(region.data());
        benchmark::ClobberMemory();
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations()) * static_cast<int64_t>(frame.size()));
}

void bench_present(benchmark::State& run, int width, int height, int rotation, int kernel)
{
    std::vector<uint8_t> region(VIDEO_REGION_BYTES);
    std::vector<uint8_t> frame = make_frame(width, height);
    StreamState state(region.data(), nullptr);
    {
        // Output size equals input size, so the aspect is 4:3 at every size listed (640 / 480 =
        // 1.333).
        std::lock_guard<std::mutex> guard(state.transform_lock);
        state.out_width = width;
        state.out_height = height;
        state.aspect = static_cast<float>(width) / static_cast<float>(height);
    }
    // Both settings are held outside this benchmark, so the kernel limit is put back to
    // best_kernel after timing, leaving later benchmarks unrestricted.
    set_rotation(&state, rotation);
    limit_kernels(kernel);
    present_frame(&state, frame.data());  // the plan is made once, before the timing
    for (auto _ : run) {
        present_frame(&state, frame.data());
        benchmark::DoNotOptimize(region.data());
        benchmark::ClobberMemory();
    }
    limit_kernels(best_kernel());
    // Counted as the input frame's bytes, as in bench_memcpy, so both throughputs cover the same
    // amount: 921,600 bytes per call at 640x480.
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations()) * static_cast<int64_t>(frame.size()));
}

std::string size_text(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// The console output, then for each size every setting's time as a multiple of that size's memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            // With repetitions only the median counts; a single run counts as it is.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // The registered name, such as "present/640x480/plus90_fit/avx2", is the key that
            // Finalize rebuilds.
            std::string name = run.run_name.function_name;
            // Every benchmark is registered in microseconds, so the times share one unit and the
            // ratios have none.
            times[name] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\npresent_frame time / memcpy time of the same bytes\n");
        std::printf("%-10s %-14s %8s %8s %8s\n", "size", "setting", "avx512", "avx2", "portable");
        for (const auto& size : sizes) {
            std::string text = size_text(size[0], size[1]);
            // A size whose memcpy was filtered out or failed prints no rows at all.
            auto base = times.find("memcpy/" + text);
            if (base == times.end() || base->second <= 0)
                continue;
            for (int rotation = 0; rotation < 5; rotation++) {
                std::string key = "present/" + text + "/" + setting_names[rotation];
                std::printf("%-10s %-14s", text.c_str(), setting_names[rotation]);
                for (const char* kernel : kernel_names) {
                    auto found = times.find(key + "/" + kernel);
                    // A kernel filtered out or not registered on this processor shows as "-".
                    if (found == times.end())
                        std::printf(" %8s", "-");
                    else
                        std::printf(" %8.2f", found->second / base->second);
                }
                std::printf("\n");
            }
        }
    }

private:
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& size : sizes) {
        int width = size[0], height = size[1];
        std::string text = size_text(width, height);
        benchmark::RegisterBenchmark(("memcpy/" + text).c_str(), bench_memcpy, width, height)
            ->Unit(benchmark::kMicrosecond);
        for (int rotation = 0; rotation < 5; rotation++)
            for (int kernel : {KERNEL_AVX512, KERNEL_AVX2, KERNEL_PORTABLE}) {
                if (kernel > best_kernel())
                    continue;  // this processor lacks it
                // The name's parts must match the keys Finalize builds from setting_names and
                // kernel_names.
                std::string name = "present/" + text + "/" + setting_names[rotation] + "/" + kernel_names[2 - kernel];
                benchmark::RegisterBenchmark(name.c_str(), bench_present, width, height, rotation, kernel)
                    ->Unit(benchmark::kMicrosecond);
            }
    }
    // Initialize runs after registration so a command-line filter sees these names.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    // The reporter receives every run here and prints its ratio table once all runs are done.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
