// The drawing kernels: the portable kernel's mix against the exactly rounded value of each sample,
// and every vector kernel this processor has against the portable one, byte for byte, at the widths
// where strips and blocks begin, end and overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/frame_transform.h"
#include "pipeline/rotate_kernels.h"
#include "pipeline/stream_state.h"
#include "tests/support/noise_frame.h"

namespace {

// The first byte where two pictures of width x height differ, as text; empty when they agree.
std::string first_difference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual, int width)
{
    if (expected.size() != actual.size())
        return "sizes differ";
    for (size_t i = 0; i < expected.size(); i++)
        if (expected[i] != actual[i])
            return "pixel (" + std::to_string(i / 3 % width) + ", " + std::to_string(i / 3 / width) + ") channel " +
                   std::to_string(i % 3) + ": " + std::to_string(actual[i]) + " where " +
                   std::to_string(expected[i]) + " was expected";
    return "";
}

const char* const kernel_names[] = {"portable", "avx2", "avx512"};

class KernelTest : public ::testing::Test {
protected:
    void TearDown() override { limit_kernels(best_kernel()); }
};

// Frames of two columns (or two rows) that hold every pair of byte values (a, b), three pairs a
// frame row (column), one in each channel, drawn across the pair at quarters or halves. Where the
// sample lies a fraction f of the way from a to b, the one mixed axis gives a + f (b - a) rounded to
// the nearest byte, halves up; the other axis takes whole pixels.
constexpr int PAIR_LINES = (65536 + 2) / 3;

uint8_t pair_value(int line, int channel, int second)
{
    int pair = (3 * line + channel) % 65536;
    return static_cast<uint8_t>(second ? pair & 0xFF : pair >> 8);
}

enum PairPlan { STRETCH_ACROSS_COLUMNS, STRETCH_ACROSS_ROWS, TURNED_ACROSS_COLUMNS, TURNED_ACROSS_ROWS };

struct PairCase {
    PairPlan plan;
    int steps;  // samples across the pair: 4 (f = 0, 1/4, 3/4, 1) or 3 (f = 0, 1/2, 1)
};

class PortableMix : public KernelTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PortableMix, EachSampleIsTheExactMixRoundedHalfUp)
{
    const PairCase pair_case = GetParam();
    const int n = PAIR_LINES, steps = pair_case.steps;
    const bool across_columns = pair_case.plan == STRETCH_ACROSS_COLUMNS || pair_case.plan == TURNED_ACROSS_COLUMNS;
    const int frame_width = across_columns ? 2 : n, frame_height = across_columns ? n : 2;
    std::vector<uint8_t> frame(static_cast<size_t>(frame_width) * frame_height * 3);
    for (int line = 0; line < n; line++)
        for (int second = 0; second < 2; second++)
            for (int c = 0; c < 3; c++) {
                size_t pixel = across_columns ? static_cast<size_t>(line) * 2 + second
                                              : static_cast<size_t>(second) * n + line;
                frame[pixel * 3 + c] = pair_value(line, c, second);
            }

    // Memory pixel (k, r): the pair's line and the step across the pair.
    TransformPlan plan;
    int width = 0, height = 0;
    auto locate = [&](int k, int r, int* line, int* step) {
        switch (pair_case.plan) {
        case STRETCH_ACROSS_COLUMNS: *line = r, *step = k; break;
        case STRETCH_ACROSS_ROWS: *line = k, *step = r; break;
        case TURNED_ACROSS_COLUMNS: *line = n - 1 - k, *step = r; break;  // memory rows cross the columns
        case TURNED_ACROSS_ROWS: *line = n - 1 - r, *step = k; break;     // memory columns cross the rows
        }
    };
    const float half_steps = steps / 2.0f;
    switch (pair_case.plan) {
    case STRETCH_ACROSS_COLUMNS:
        width = steps, height = n;
        ASSERT_EQ(prepare_stretch_plan(&plan, frame_width, frame_height, width, height), 1);
        break;
    case STRETCH_ACROSS_ROWS:
        width = n, height = steps;
        ASSERT_EQ(prepare_stretch_plan(&plan, frame_width, frame_height, width, height), 1);
        break;
    case TURNED_ACROSS_COLUMNS: {
        // x = n - v, y = u * steps / 2
        width = n, height = steps;
        const RotationTransform values = {half_steps, 1, static_cast<float>(n), 0, 90};
        ASSERT_EQ(prepare_transform_plan(&plan, frame_width, frame_height, width, height, values), 1);
        break;
    }
    case TURNED_ACROSS_ROWS: {
        // x = v * steps / 2, y = n - u
        width = steps, height = n;
        const RotationTransform values = {1, half_steps, 0, static_cast<float>(n), 270};
        ASSERT_EQ(prepare_transform_plan(&plan, frame_width, frame_height, width, height, values), 1);
        break;
    }
    }
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3, UNTOUCHED);
    draw_with_plan(&plan, frame.data(), picture.data());

    for (int r = 0; r < height; r++)
        for (int k = 0; k < width; k++) {
            int line = 0, step = 0;
            locate(k, r, &line, &step);
            // Sample step lies at (step + 1/2) * 2 / steps across the pair, clamped to its two centres.
            double f = std::clamp((step + 0.5) * 2.0 / steps - 0.5, 0.0, 1.0);
            for (int c = 0; c < 3; c++) {
                int a = pair_value(line, c, 0), b = pair_value(line, c, 1);
                int expected = static_cast<int>(std::floor(a + f * (b - a) + 0.5));
                int actual = picture[(static_cast<size_t>(r) * width + k) * 3 + c];
                ASSERT_EQ(actual, expected) << "a " << a << " b " << b << " f " << f << " at (" << k << ", " << r
                                            << ")";
            }
        }
}

const char* const pair_plan_names[] = {"stretch_columns", "stretch_rows", "turned_columns", "turned_rows"};

std::string pair_case_name(const ::testing::TestParamInfo<PairCase>& info)
{
    return std::string(pair_plan_names[info.param.plan]) + "_" + std::to_string(info.param.steps);
}

INSTANTIATE_TEST_SUITE_P(AcrossPairs, PortableMix,
                         ::testing::Values(PairCase{STRETCH_ACROSS_COLUMNS, 4}, PairCase{STRETCH_ACROSS_COLUMNS, 3},
                                           PairCase{STRETCH_ACROSS_ROWS, 4}, PairCase{STRETCH_ACROSS_ROWS, 3},
                                           PairCase{TURNED_ACROSS_COLUMNS, 4}, PairCase{TURNED_ACROSS_COLUMNS, 3},
                                           PairCase{TURNED_ACROSS_ROWS, 4}, PairCase{TURNED_ACROSS_ROWS, 3}),
                         pair_case_name);

// A vector kernel the processor lacks is skipped (and says so); the portable kernel is the reference.
class VectorKernel : public KernelTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        if (GetParam() > best_kernel())
            GTEST_SKIP() << "this processor has no " << kernel_names[GetParam()] << " kernel";
    }

    // The picture that `level` draws, in a buffer of exactly its size (a write past it shows under
    // the address sanitizer) that starts as UNTOUCHED.
    static std::vector<uint8_t> draw(int level, const std::vector<uint8_t>& frame, int frame_width, int frame_height,
                                     int width, int height, const RotationTransform& values)
    {
        limit_kernels(level);
        TransformPlan plan;
        std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3, UNTOUCHED);
        if (prepare_transform_plan(&plan, frame_width, frame_height, width, height, values))
            draw_with_plan(&plan, frame.data(), picture.data());
        return picture;
    }
};

void set_output_size(StreamState* state, int width, int height)
{
    std::lock_guard<std::mutex> guard(state->transform_lock);
    state->out_width = width;
    state->out_height = height;
    state->aspect = static_cast<float>(width) / static_cast<float>(height);
}

// Every setting through present_frame, at widths either side of a strip (8, 21 columns), a block
// (8, 16 memory columns) and a store (32 bytes: 10 or 11 columns, 64 bytes: 21 or 22 columns), with
// heights that fill a strip's rows partly, wholly and over, and at the largest size.
TEST_P(VectorKernel, EverySettingDrawsThePortablePictureAtEdgeWidths)
{
    std::vector<uint8_t> region(VIDEO_REGION_BYTES);
    StreamState state(region.data(), nullptr);
    std::vector<std::pair<int, int>> sizes;
    for (int width : {1, 7, 8, 9, 10, 11, 15, 16, 17, 21, 22, 23, 37})
        for (int height : {1, 6, 16, 23, 40})
            sizes.emplace_back(width, height);
    sizes.emplace_back(240, 320);  // portrait: the crop settings leave rows alone
    sizes.emplace_back(1280, 960);
    for (auto [width, height] : sizes) {
        std::vector<uint8_t> frame = make_frame(width, height, static_cast<uint32_t>(width * 1000 + height));
        size_t bytes = static_cast<size_t>(width) * height * 3;
        set_output_size(&state, width, height);
        for (int rotation = 0; rotation <= 4; rotation++) {
            set_rotation(&state, rotation);
            std::vector<uint8_t> pictures[2];
            for (int i = 0; i < 2; i++) {
                limit_kernels(i == 0 ? KERNEL_PORTABLE : GetParam());
                std::fill(region.begin(), region.end(), UNTOUCHED);
                present_frame(&state, frame.data());
                ASSERT_TRUE(std::all_of(region.begin() + bytes, region.end(), [](uint8_t b) { return b == UNTOUCHED; }))
                    << width << "x" << height << " rotation " << rotation << " kernel " << i
                    << ": a byte after the picture was written";
                pictures[i].assign(region.begin(), region.begin() + bytes);
            }
            ASSERT_EQ(first_difference(pictures[0], pictures[1], width), "")
                << width << "x" << height << " rotation " << rotation;
        }
    }
}

// Turned transforms that no setting makes: frame and picture of different sizes, fractional shifts
// and scales that mix two columns in most rows, and memory columns and rows the frame does not
// reach, which must keep their bytes.
TEST_P(VectorKernel, OtherTurnedTransformsDrawThePortablePicture)
{
    struct Case {
        int frame_width, frame_height, width, height;
        RotationTransform values;
    };
    const Case cases[] = {
        {121, 40, 16, 9, {0.37f, 1.9f, 3.25f, -1.5f, 90}},    // columns beyond the frame on both sides
        {37, 23, 22, 41, {1.3f, -0.7f, 20.5f, 30.0f, 270}},   // rows beyond the frame
        {64, 17, 300, 7, {2.0f, 2.0f, 40.0f, 0.0f, 90}},      // a wide picture, half the columns covered
        {21, 16, 16, 16, {0.8f, 1.0f, 16.0f, 0.0f, 90}},      // the narrowest frame and picture of a kernel
        {640, 480, 480, 640, {1.0f, 1.0f, 480.0f, 0.0f, 90}}, // a plain quarter turn into a portrait picture
        {640, 480, 640, 480, {0.71f, 0.93f, 410.3f, 7.7f, 270}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frame = make_frame(c.frame_width, c.frame_height, 3);
        std::vector<uint8_t> portable =
            draw(KERNEL_PORTABLE, frame, c.frame_width, c.frame_height, c.width, c.height, c.values);
        std::vector<uint8_t> vector = draw(GetParam(), frame, c.frame_width, c.frame_height, c.width, c.height, c.values);
        EXPECT_EQ(first_difference(portable, vector, c.width), "")
            << c.frame_width << "x" << c.frame_height << " into " << c.width << "x" << c.height;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernel, ::testing::Values(KERNEL_AVX2, KERNEL_AVX512),
                         [](const ::testing::TestParamInfo<int>& info) { return kernel_names[info.param]; });

}  // namespace
