// The frame transform: where each rotation setting puts the frame, the drawing into the shared video
// memory checked pixel by pixel against the mapping of frame points to memory pixels, the preview,
// and the transform values changing while frames are drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/frame_transform.h"
#include "pipeline/rotate_kernels.h"
#include "pipeline/stream_state.h"
#include "platform/preview_surface.h"
#include "tests/support/noise_frame.h"

namespace {

// The frame's colour at point (u, v): bilinear between pixel centres, the outermost pixels extended.
double colour_at(const std::vector<uint8_t>& frame, int width, int height, double u, double v, int channel)
{
    double x = std::clamp(u - 0.5, 0.0, width - 1.0);
    double y = std::clamp(v - 0.5, 0.0, height - 1.0);
    int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    double fx = x - x0, fy = y - y0;
    auto at = [&](int i, int j) { return static_cast<double>(frame[(static_cast<size_t>(j) * width + i) * 3 + channel]); };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

// The frame point that memory pixel (k, r) shows, straight from the table of what lands where;
// false when the setting leaves the pixel alone.
bool shown_point(int rotation, int width, int height, int k, int r, double* u, double* v)
{
    double a = static_cast<double>(width) / height;
    switch (rotation) {
    case ROTATE_PLUS90_CROP:
        *u = r + 0.5;
        *v = (width - k - 0.5) / a;
        return r < width;
    case ROTATE_MINUS90_CROP:
        *u = height - r - 0.5;
        *v = (width - k - 0.5) / a;
        return r >= height - width;
    case ROTATE_PLUS90_FIT:
        *u = a * (r + 0.5);
        *v = (width - k - 0.5) / a;
        return true;
    case ROTATE_MINUS90_FIT:
        *u = a * (height - r - 0.5);
        *v = (width - k - 0.5) / a;
        return true;
    default:
        *u = k + 0.5;
        *v = height - r - 0.5;
        return true;
    }
}

// Checks the picture in memory against the mapping; uncovered pixels must still hold `untouched`.
// Returns the first mismatch as text, empty when all agree.
std::string compare_picture(const uint8_t* memory, const std::vector<uint8_t>& frame, int rotation, int width,
                            int height, double tolerance, uint8_t untouched)
{
    for (int r = 0; r < height; r++) {
        for (int k = 0; k < width; k++) {
            double u, v;
            bool covered = shown_point(rotation, width, height, k, r, &u, &v);
            for (int c = 0; c < 3; c++) {
                int actual = memory[(static_cast<size_t>(r) * width + k) * 3 + c];
                double expected = covered ? colour_at(frame, width, height, u, v, c) : untouched;
                if (std::fabs(actual - expected) > tolerance)
                    return "pixel (" + std::to_string(k) + ", " + std::to_string(r) + ") channel " +
                           std::to_string(c) + ": " + std::to_string(actual) + " where " + std::to_string(expected) +
                           (covered ? "" : " (uncovered)") + " was expected";
            }
        }
    }
    return "";
}

int preview_published()
{
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    return acquire_preview_frame(&pixels, &width, &height);
}

void set_output_size(StreamState* state, int width, int height)
{
    std::lock_guard<std::mutex> guard(state->transform_lock);
    state->out_width = width;
    state->out_height = height;
    state->aspect = static_cast<float>(width) / static_cast<float>(height);
}

class FrameTransform : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_preview_surface();
        std::fill(region.begin(), region.end(), UNTOUCHED);
    }
    void TearDown() override
    {
        limit_kernels(best_kernel());
        reset_preview_surface();
        set_preview_client_size(0, 0);
    }

    // Exactly the region's size, so that a write past its end shows under the address sanitizer.
    std::vector<uint8_t> region = std::vector<uint8_t>(VIDEO_REGION_BYTES);
    StreamState state{region.data(), nullptr};
};

// A 640 x 480 frame of four flat quarters, and where each setting puts them: the memory picture's
// corners, and two pixels of its first column (rows 200 and 300) where the crop and fit settings part.
enum Quarter { TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT };

struct QuarterRow {
    int rotation;
    Quarter top_left, top_right, bottom_left, bottom_right, row200, row300;
};

TEST_F(FrameTransform, EachSettingPutsTheFrameQuartersWhereItsRowSays)
{
    const uint8_t colours[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    std::vector<uint8_t> frame(640 * 480 * 3);
    for (int j = 0; j < 480; j++)
        for (int i = 0; i < 640; i++)
            std::memcpy(&frame[(j * 640 + i) * 3], colours[(j < 240 ? 0 : 2) + (i < 320 ? 0 : 1)], 3);
    set_output_size(&state, 640, 480);
    const QuarterRow rows[] = {
        {ROTATE_NONE, BOTTOM_LEFT, BOTTOM_RIGHT, TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, TOP_LEFT},
        {ROTATE_PLUS90_CROP, BOTTOM_LEFT, TOP_LEFT, BOTTOM_RIGHT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_LEFT},
        {ROTATE_MINUS90_CROP, BOTTOM_RIGHT, TOP_RIGHT, BOTTOM_LEFT, TOP_LEFT, BOTTOM_LEFT, BOTTOM_LEFT},
        {ROTATE_PLUS90_FIT, BOTTOM_LEFT, TOP_LEFT, BOTTOM_RIGHT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT},
        {ROTATE_MINUS90_FIT, BOTTOM_RIGHT, TOP_RIGHT, BOTTOM_LEFT, TOP_LEFT, BOTTOM_RIGHT, BOTTOM_LEFT},
        {5, BOTTOM_LEFT, BOTTOM_RIGHT, TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, TOP_LEFT},
        {-1, BOTTOM_LEFT, BOTTOM_RIGHT, TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, TOP_LEFT},
    };
    for (const QuarterRow& row : rows) {
        SCOPED_TRACE(row.rotation);
        std::fill(region.begin(), region.end(), UNTOUCHED);
        set_rotation(&state, row.rotation);
        EXPECT_EQ(state.rotation, row.rotation) << "stored unchanged";
        present_frame(&state, frame.data());
        const std::pair<std::pair<int, int>, Quarter> spots[] = {
            {{0, 0}, row.top_left},      {{639, 0}, row.top_right},  {{0, 479}, row.bottom_left},
            {{639, 479}, row.bottom_right}, {{0, 200}, row.row200}, {{0, 300}, row.row300},
        };
        for (const auto& [pixel, quarter] : spots)
            EXPECT_EQ(std::memcmp(region.data() + (pixel.second * 640 + pixel.first) * 3, colours[quarter], 3), 0)
                << "memory pixel (" << pixel.first << ", " << pixel.second << ") should show quarter " << quarter;
    }
}

struct DrawCase {
    int width;
    int height;
};

class FrameTransformDrawing : public FrameTransform,
                              public ::testing::WithParamInterface<std::tuple<DrawCase, int, int>> {};

// Every setting at the offered sizes, a portrait size, widths that are not a multiple of four and
// sizes too narrow for the vector kernels, through each kernel (a kernel the processor lacks gives
// way to the next one down).
TEST_P(FrameTransformDrawing, MemoryPixelsShowTheFramePointsOfTheMapping)
{
    auto [size, rotation, kernel] = GetParam();
    limit_kernels(kernel);
    set_output_size(&state, size.width, size.height);
    set_rotation(&state, rotation);
    std::vector<uint8_t> frame = make_frame(size.width, size.height, 7);
    present_frame(&state, frame.data());

    // The unrotated setting is an exact copy; the turned ones resample (fixed-point bilinear).
    double tolerance = rotation == ROTATE_NONE ? 0.0 : 1.5;
    EXPECT_EQ(compare_picture(region.data(), frame, rotation, size.width, size.height, tolerance, UNTOUCHED), "");
    size_t picture = static_cast<size_t>(size.width) * size.height * 3;
    EXPECT_TRUE(std::all_of(region.begin() + picture, region.end(), [](uint8_t b) { return b == UNTOUCHED; }))
        << "bytes after the picture are never written";
    EXPECT_EQ(preview_published(), 0) << "preview not visible, nothing handed over";
}

const char* const kernel_names[] = {"_portable", "_avx2", "_avx512"};

std::string draw_case_name(const ::testing::TestParamInfo<std::tuple<DrawCase, int, int>>& info)
{
    const DrawCase& size = std::get<0>(info.param);
    return std::to_string(size.width) + "x" + std::to_string(size.height) + "_rotation" +
           std::to_string(std::get<1>(info.param)) + kernel_names[std::get<2>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    SettingsAndSizes, FrameTransformDrawing,
    ::testing::Combine(::testing::Values(DrawCase{320, 240}, DrawCase{640, 480}, DrawCase{240, 320},
                                         DrawCase{1280, 960}, DrawCase{322, 242}, DrawCase{90, 121},
                                         DrawCase{7, 5}, DrawCase{3, 9}, DrawCase{1, 1}),
                       ::testing::Values(ROTATE_NONE, ROTATE_PLUS90_CROP, ROTATE_MINUS90_CROP, ROTATE_PLUS90_FIT,
                                         ROTATE_MINUS90_FIT),
                       ::testing::Values(KERNEL_AVX512, KERNEL_AVX2, KERNEL_PORTABLE)),
    draw_case_name);

TEST_F(FrameTransform, NamedRowsAndColumnsLandWhereTheyShould)
{
    // Spot checks in frame pixels rather than points: whole rows and columns, and the edges.
    std::vector<uint8_t> frame = make_frame(320, 240, 3);
    set_output_size(&state, 320, 240);
    set_rotation(&state, ROTATE_NONE);
    present_frame(&state, frame.data());
    EXPECT_EQ(std::memcmp(region.data(), frame.data() + 239 * 320 * 3, 320 * 3), 0) << "row 0 is frame row 239";
    EXPECT_EQ(std::memcmp(region.data() + 239 * 320 * 3, frame.data(), 320 * 3), 0) << "row 239 is frame row 0";

    // Crop at 640 x 480, a frame whose columns each have their own colour: memory row r is frame
    // column r (plus) or 479 - r (minus) in every pixel; columns 480 to 639 appear nowhere.
    frame.assign(640 * 480 * 3, 0);
    for (int j = 0; j < 480; j++)
        for (int i = 0; i < 640; i++) {
            frame[(j * 640 + i) * 3] = static_cast<uint8_t>(i);
            frame[(j * 640 + i) * 3 + 1] = static_cast<uint8_t>(i >> 8);
            frame[(j * 640 + i) * 3 + 2] = 0x5A;
        }
    set_output_size(&state, 640, 480);
    for (int rotation : {ROTATE_PLUS90_CROP, ROTATE_MINUS90_CROP}) {
        set_rotation(&state, rotation);
        present_frame(&state, frame.data());
        for (int r = 0; r < 480; r++) {
            int column = rotation == ROTATE_PLUS90_CROP ? r : 479 - r;
            for (int k = 0; k < 640; k++)
                ASSERT_EQ(std::memcmp(region.data() + (r * 640 + k) * 3, frame.data() + column * 3, 3), 0)
                    << "rotation " << rotation << " row " << r << " k " << k;
        }
    }
}

TEST_F(FrameTransform, OtherRotationValuesDrawAsNone)
{
    std::vector<uint8_t> frame = make_frame(320, 240, 5);
    set_output_size(&state, 320, 240);
    set_rotation(&state, ROTATE_NONE);
    present_frame(&state, frame.data());
    std::vector<uint8_t> unrotated(region.begin(), region.begin() + 320 * 240 * 3);
    for (int rotation : {5, -1, 1000}) {
        std::fill(region.begin(), region.end(), UNTOUCHED);
        set_rotation(&state, rotation);
        present_frame(&state, frame.data());
        EXPECT_TRUE(std::equal(unrotated.begin(), unrotated.end(), region.begin())) << rotation;
        EXPECT_EQ(state.rotation, rotation);
    }
}

TEST_F(FrameTransform, ChangingTheSettingRedrawsEveryPixelFromTheNextFrame)
{
    set_output_size(&state, 640, 480);
    std::vector<uint8_t> first = make_frame(640, 480, 1), second = make_frame(640, 480, 2);
    set_rotation(&state, ROTATE_PLUS90_FIT);
    present_frame(&state, first.data());
    set_rotation(&state, ROTATE_MINUS90_CROP);
    EXPECT_EQ(compare_picture(region.data(), first, ROTATE_PLUS90_FIT, 640, 480, 1.5, UNTOUCHED), "")
        << "the picture already drawn is not redrawn";
    present_frame(&state, second.data());
    EXPECT_EQ(compare_picture(region.data(), second, ROTATE_MINUS90_CROP, 640, 480, 1.5, UNTOUCHED), "");
}

TEST_F(FrameTransform, SizesThatDoNotFitTheRegionDrawNothing)
{
    std::vector<uint8_t> frame(VIDEO_REGION_BYTES * 2, 0x11);
    set_preview_client_size(300, 300);
    state.preview_visible.store(1);
    const DrawCase sizes[] = {{0, 240}, {320, 0}, {-320, 240}, {320, -240}, {1280, 961}, {1281, 960}, {65535, 65535}};
    for (const DrawCase& size : sizes) {
        set_output_size(&state, size.width, size.height);
        for (int rotation = 0; rotation <= 4; rotation++) {
            set_rotation(&state, rotation);
            present_frame(&state, frame.data());
        }
        EXPECT_TRUE(std::all_of(region.begin(), region.end(), [](uint8_t b) { return b == UNTOUCHED; }))
            << size.width << "x" << size.height;
    }
    EXPECT_EQ(preview_published(), 0);
}

TEST_F(FrameTransform, PreviewShowsTheFrameUprightStretchedToTheClientArea)
{
    std::vector<uint8_t> frame = make_frame(640, 480, 9);
    set_output_size(&state, 640, 480);
    set_preview_client_size(300, 300);
    state.preview_visible.store(1);
    for (int rotation : {ROTATE_NONE, ROTATE_PLUS90_CROP, ROTATE_MINUS90_FIT}) {
        set_rotation(&state, rotation);
        present_frame(&state, frame.data());
        const uint8_t* pixels = nullptr;
        int width = 0, height = 0;
        ASSERT_EQ(acquire_preview_frame(&pixels, &width, &height), 1);
        ASSERT_EQ(width, 300);
        ASSERT_EQ(height, 300);
        for (int r = 0; r < 300; r++)
            for (int k = 0; k < 300; k++)
                for (int c = 0; c < 3; c++) {
                    double expected = colour_at(frame, 640, 480, (k + 0.5) * 640 / 300, (r + 0.5) * 480 / 300, c);
                    ASSERT_LE(std::fabs(pixels[(r * 300 + k) * 3 + c] - expected), 1.5)
                        << "rotation " << rotation << " client pixel (" << k << ", " << r << ")";
                }
        EXPECT_EQ(compare_picture(region.data(), frame, rotation, 640, 480, rotation ? 1.5 : 0.0, UNTOUCHED), "")
            << "the shared memory is drawn as always";
    }

    // A resized window is filled from the next frame on.
    set_preview_client_size(17, 1000);
    present_frame(&state, frame.data());
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    ASSERT_EQ(acquire_preview_frame(&pixels, &width, &height), 1);
    EXPECT_EQ(width, 17);
    EXPECT_EQ(height, 1000);
    EXPECT_LE(std::fabs(pixels[(999 * 17 + 16) * 3] - colour_at(frame, 640, 480, 16.5 * 640 / 17, 999.5 * 480 / 1000, 0)),
              1.5);
}

TEST_F(FrameTransform, AnEmptyClientAreaOrAHiddenPreviewReceivesNothing)
{
    std::vector<uint8_t> frame = make_frame(320, 240, 11);
    set_output_size(&state, 320, 240);
    set_rotation(&state, ROTATE_NONE);
    state.preview_visible.store(1);
    for (auto [width, height] : {std::pair{0, 0}, std::pair{0, 200}, std::pair{200, 0}}) {
        set_preview_client_size(width, height);
        present_frame(&state, frame.data());
        EXPECT_EQ(preview_published(), 0) << width << "x" << height;
    }
    set_preview_client_size(200, 200);
    state.preview_visible.store(0);
    present_frame(&state, frame.data());
    EXPECT_EQ(preview_published(), 0);
    EXPECT_EQ(compare_picture(region.data(), frame, ROTATE_NONE, 320, 240, 0.0, UNTOUCHED), "");
}

// One thread turns the setting round and round while another draws: every picture must be one
// setting's picture throughout. A frame drawn with values of two settings (a turn with another
// setting's scales or shifts) matches none of them.
TEST_F(FrameTransform, SettingChangesWhileDrawingNeverMixTwoSettings)
{
    const int width = 48, height = 36;
    set_output_size(&state, width, height);
    set_rotation(&state, ROTATE_NONE);  // as a session start does before its first frame
    std::vector<uint8_t> frame = make_frame(width, height, 13);
    std::atomic<bool> done{false};
    std::thread turner([&] {
        for (int i = 0; !done.load(); i++)
            set_rotation(&state, i % 5);
    });
    int mismatches = 0;
    for (int n = 0; n < 400 && mismatches == 0; n++) {
        std::fill(region.begin(), region.begin() + width * height * 3, UNTOUCHED);
        present_frame(&state, frame.data());
        bool matched = false;
        for (int rotation = 0; rotation <= 4 && !matched; rotation++)
            matched = compare_picture(region.data(), frame, rotation, width, height, rotation ? 1.5 : 0.0,
                                      UNTOUCHED)
                          .empty();
        mismatches += matched ? 0 : 1;
    }
    done.store(true);
    turner.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
