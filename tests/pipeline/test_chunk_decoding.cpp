// Chunk decoding of the three stream kinds against FFmpeg's own decoding of the same bytes, the
// chunk counts at which pictures come out, the H.263 ring and its display thread, and decoder errors.
//
// Tolerance: a session converts with the same scaler settings as the reference, so the pictures
// must agree to within 2 per byte (rounding of differently aligned conversion paths).
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "pipeline/chunk_decoding.h"
#include "pipeline/jpeg_images.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/sleep.h"
#include "platform/thread.h"
#include "tests/support/media_encoder.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

constexpr int TOLERANCE = 2;

class ChunkDecoding : public StreamFixture {
protected:
    void TearDown() override
    {
        if (held_ring)
            state->frame_out.store(nullptr);  // the test owned the display side; the ring goes through video_in
        end_video_session();
        set_sleep_observer(nullptr);
        set_display_wait_for_test(nullptr, 0);
        StreamFixture::TearDown();
    }

    void begin(int width, int height, int mode, int16_t out_width, int16_t out_height)
    {
        set_output_size_setting(out_width, out_height);
        std::vector<uint8_t> header = stream_header_bytes(width, height, mode);
        ASSERT_EQ(begin_video_session(header.data()), 1);
    }

    // Stream bytes cut into chunks; the last one is filled up with `fill`.
    static std::vector<std::vector<uint8_t>> chunks_of(const std::vector<uint8_t>& stream, uint8_t fill = 0)
    {
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t at = 0; at < stream.size(); at += VIDEO_CHUNK_BYTES) {
            std::vector<uint8_t> chunk(VIDEO_CHUNK_BYTES, fill);
            std::copy(stream.begin() + static_cast<long>(at),
                      stream.begin() + static_cast<long>(std::min(stream.size(), at + VIDEO_CHUNK_BYTES)), chunk.begin());
            chunks.push_back(std::move(chunk));
        }
        return chunks;
    }

    bool region_blank() const
    {
        return std::all_of(video_region.begin(), video_region.begin() + picture_bytes(), [](uint8_t b) { return b == 0; });
    }
    long picture_bytes() const { return static_cast<long>(state->out_width) * state->out_height * 3; }

    // The shared memory shows this picture (ROTATE_NONE: rows reversed).
    int difference_from(const BgrPicture& picture) const
    {
        std::vector<uint8_t> expected = rows_reversed(picture);
        if (static_cast<long>(expected.size()) != picture_bytes())
            return 256;
        return max_byte_difference(video_region.data(), expected.data(), expected.size());
    }

    // Takes the display side of an H.263 session over, so that the test decides when slots are shown.
    void hold_display_thread()
    {
        uint8_t* ring = state->video_in.load();
        state->frame_out.store(nullptr);
        ASSERT_EQ(wait_thread(state->display_thread_handle, 5000), 1);
        release_thread(state->display_thread_handle);
        state->display_thread_handle = nullptr;
        state->frame_out.store(ring);
        held_ring = true;
    }
    const uint8_t* slot(int index) const { return state->video_in.load() + static_cast<size_t>(index) * state->frame_bytes; }

    bool held_ring = false;
};

}  // namespace

TEST_F(ChunkDecoding, RawFramesComeWithTheChunkThatCompletesThem)
{
    // 320x240 NV21: 115,200 bytes a frame. Chunks 1 to 28 only gather; the 29th completes frame 0 and
    // leaves 3,120 bytes; the 57th completes frame 1.
    std::vector<uint8_t> stream = make_nv21_stream(320, 240, 3);
    std::vector<BgrPicture> expected = reference_nv21(stream, 320, 240, 640, 480);
    auto chunks = chunks_of(stream);
    begin(320, 240, STREAM_RAW_NV21, 640, 480);
    for (int chunk = 1; chunk <= 57; chunk++) {
        SCOPED_TRACE(chunk);
        ASSERT_EQ(decode_video_chunk(chunks[chunk - 1].data()), 1);
        if (chunk < 29) {
            ASSERT_TRUE(region_blank());
        } else if (chunk == 29) {
            EXPECT_EQ(state->video_in_fill, 3120);
            EXPECT_LE(difference_from(expected[0]), TOLERANCE);
        } else if (chunk < 57) {
            ASSERT_LE(difference_from(expected[0]), TOLERANCE);
        } else {
            EXPECT_LE(difference_from(expected[1]), TOLERANCE);
            EXPECT_EQ(state->video_in_fill, 57 * VIDEO_CHUNK_BYTES - 2 * 115200);
        }
    }
}

TEST_F(ChunkDecoding, RawFramesSmallerThanAChunkShowTheNewestOfEachChunk)
{
    // 40x30 NV21 is 1,800 bytes: a chunk completes two frames (and odd sizes must stay inside the
    // buffer). Only the newest complete frame of a chunk is converted.
    struct Case {
        int width, height;
    };
    for (const Case& c : {Case{40, 30}, Case{41, 29}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        int frame = c.width * c.height * 3 / 2;
        std::vector<uint8_t> stream = make_nv21_stream(c.width, c.height, 2 * VIDEO_CHUNK_BYTES / frame + 1);
        auto chunks = chunks_of(stream);
        begin(c.width, c.height, STREAM_RAW_NV21, 320, 240);
        ASSERT_EQ(decode_video_chunk(chunks[0].data()), 1);
        EXPECT_EQ(state->video_in_fill, VIDEO_CHUNK_BYTES % frame);
        ASSERT_EQ(decode_video_chunk(chunks[1].data()), 1);
        EXPECT_EQ(state->video_in_fill, 2 * VIDEO_CHUNK_BYTES % frame);
        if (c.width % 2 == 0 && c.height % 2 == 0) {
            // The reference is laid out as a phone lays out even sizes.
            std::vector<uint8_t> newest(stream.begin() + (2 * VIDEO_CHUNK_BYTES / frame - 1) * frame,
                                        stream.begin() + (2 * VIDEO_CHUNK_BYTES / frame) * frame);
            EXPECT_LE(difference_from(reference_nv21(newest, c.width, c.height, 320, 240)[0]), TOLERANCE);
        }
        end_video_session();
    }
}

TEST_F(ChunkDecoding, MjpegIsFirstDecodedWhenTheThresholdIsBuffered)
{
    // 320x240: the threshold is 28,800 bytes, reached with the 8th chunk (32,640 bytes). One image is
    // decoded; fewer than the threshold are left after it, so the next waits.
    auto images = encode_jpeg_images(320, 240, 12, AV_PIX_FMT_YUVJ420P, 2);
    ASSERT_GT(images[0].size(), 32640u - 28800u);
    std::vector<uint8_t> stream = join_images(images);
    std::vector<BgrPicture> expected = reference_decode(AV_CODEC_ID_MJPEG, stream, 640, 480);
    auto chunks = chunks_of(stream);
    begin(320, 240, STREAM_MJPEG, 640, 480);
    for (int chunk = 1; chunk <= 7; chunk++) {
        ASSERT_EQ(decode_video_chunk(chunks[chunk - 1].data()), 1);
        EXPECT_EQ(state->video_in_fill, chunk * VIDEO_CHUNK_BYTES);
    }
    EXPECT_TRUE(region_blank());
    ASSERT_EQ(decode_video_chunk(chunks[7].data()), 1);
    EXPECT_LE(difference_from(expected[0]), TOLERANCE);
    EXPECT_EQ(state->video_in_fill, 8 * VIDEO_CHUNK_BYTES - static_cast<int>(images[0].size()));
}

TEST_F(ChunkDecoding, MjpegBufferWithTwoImagesAboveTheThresholdYieldsBothInOneCall)
{
    // A small image, then a larger one: after the first at least 28,800 bytes remain, after the second
    // fewer, so the 8th chunk decodes both.
    std::vector<uint8_t> small = encode_flat_jpeg(320, 240, 10, 200, 30);
    auto large = encode_jpeg_images(320, 240, 1, AV_PIX_FMT_YUVJ420P, 2);
    std::vector<uint8_t> stream = small;
    stream.insert(stream.end(), large[0].begin(), large[0].end());
    stream.resize(10 * VIDEO_CHUNK_BYTES, 0x00);  // no marker in the rest
    ASSERT_GE(32640 - small.size(), 28800u);
    ASSERT_LT(32640 - small.size() - large[0].size(), 28800u);
    BgrPicture expected = reference_decode(AV_CODEC_ID_MJPEG, large[0], 320, 240)[0];
    auto chunks = chunks_of(stream);
    begin(320, 240, STREAM_MJPEG, 320, 240);
    for (int chunk = 0; chunk < 7; chunk++)
        ASSERT_EQ(decode_video_chunk(chunks[chunk].data()), 1);
    ASSERT_EQ(decode_video_chunk(chunks[7].data()), 1);
    EXPECT_EQ(state->video_in_fill, 32640 - static_cast<int>(small.size() + large[0].size()));
    EXPECT_LE(difference_from(expected), TOLERANCE);
}

TEST_F(ChunkDecoding, MjpegBytesWithoutImagesAreUsedUpAndNothingIsShown)
{
    struct Case {
        const char* what;
        uint8_t byte;
    };
    for (const Case& c : {Case{"zeros", 0x00}, Case{"0xFF fill", 0xFF}, Case{"0xD8", 0xD8}}) {
        SCOPED_TRACE(c.what);
        begin(320, 240, STREAM_MJPEG, 320, 240);
        std::vector<uint8_t> chunk(VIDEO_CHUNK_BYTES, c.byte);
        for (int i = 0; i < 7; i++)
            ASSERT_EQ(decode_video_chunk(chunk.data()), 1);
        ASSERT_EQ(decode_video_chunk(chunk.data()), 1);
        EXPECT_EQ(state->video_in_fill, 0);
        EXPECT_TRUE(region_blank());
        end_video_session();
    }
}

TEST_F(ChunkDecoding, MjpegImagesTooLongOrCutShortAreDroppedAndTheNextIsShownAtItsOwnSize)
{
    // Header 80x60: a buffer of 7,200 + 4,080 bytes. A 640x480 image longer than that is dropped;
    // an image cut short by the next start is dropped; a 320x240 image (another size than the
    // header's) that fits is decoded and converted from its real size.
    auto too_long = encode_jpeg_images(640, 480, 1, AV_PIX_FMT_YUVJ444P, 2)[0];
    auto fits = encode_jpeg_images(320, 240, 2, AV_PIX_FMT_YUVJ420P, 3);
    ASSERT_GT(too_long.size(), static_cast<size_t>(80 * 60 * 3 / 2 + VIDEO_CHUNK_BYTES));
    ASSERT_LT(fits[1].size(), static_cast<size_t>(80 * 60 * 3 / 2));
    std::vector<uint8_t> stream = too_long;
    stream.insert(stream.end(), fits[0].begin(), fits[0].begin() + static_cast<long>(fits[0].size() / 2));
    stream.insert(stream.end(), fits[1].begin(), fits[1].end());
    stream.resize(stream.size() + 3 * VIDEO_CHUNK_BYTES, 0x00);
    BgrPicture expected = reference_decode(AV_CODEC_ID_MJPEG, fits[1], 320, 240)[0];

    begin(80, 60, STREAM_MJPEG, 320, 240);
    for (const auto& chunk : chunks_of(stream)) {
        ASSERT_EQ(decode_video_chunk(chunk.data()), 1);
        ASSERT_LE(state->video_in_fill + VIDEO_CHUNK_BYTES, mjpeg_buffer_bytes(state))
            << "the buffer always has room for the next chunk";
    }
    EXPECT_LE(difference_from(expected), TOLERANCE);
}

TEST_F(ChunkDecoding, MjpegUnfinishedImageIsWaitedForWhileTheNextChunkFitsTheBuffer)
{
    // Header 90x60: the buffer holds 8,100 + 4,080 = 12,180 bytes. A 10,000-byte image after `lead`
    // bytes of no image: after the second chunk 8,160 - lead bytes of it are buffered, unfinished.
    // With a lead of 60 the third chunk fills the buffer exactly, so the image is waited for and
    // shown; with 59 it would need one byte more than the buffer holds, so it is dropped.
    struct Case {
        const char* what;
        int lead;
        bool shown;
    };
    std::vector<uint8_t> image = encode_jpeg_images(90, 60, 1, AV_PIX_FMT_YUVJ420P)[0];
    // A comment segment of zeros right after the start marker brings the image to its length.
    constexpr int IMAGE_BYTES = 10000;
    int comment = IMAGE_BYTES - static_cast<int>(image.size()) - 2;
    ASSERT_GT(comment, 2);
    std::vector<uint8_t> segment = {0xFF, 0xFE, static_cast<uint8_t>(comment >> 8), static_cast<uint8_t>(comment)};
    segment.resize(static_cast<size_t>(comment) + 2, 0x00);
    image.insert(image.begin() + 2, segment.begin(), segment.end());
    ASSERT_EQ(image.size(), static_cast<size_t>(IMAGE_BYTES));
    BgrPicture expected = reference_decode(AV_CODEC_ID_MJPEG, image, 320, 240)[0];

    for (const Case& c : {Case{"the next chunk fills the buffer exactly", 60, true},
                          Case{"one byte more than the buffer holds", 59, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stream(static_cast<size_t>(c.lead), 0x00);
        stream.insert(stream.end(), image.begin(), image.end());
        stream.resize(3 * VIDEO_CHUNK_BYTES, 0x00);
        begin(90, 60, STREAM_MJPEG, 320, 240);
        ASSERT_EQ(mjpeg_buffer_bytes(state), 12180);
        auto chunks = chunks_of(stream);
        ASSERT_EQ(decode_video_chunk(chunks[0].data()), 1);
        ASSERT_EQ(decode_video_chunk(chunks[1].data()), 1);
        EXPECT_EQ(state->video_in_fill, c.shown ? 8100 : 0);
        ASSERT_EQ(decode_video_chunk(chunks[2].data()), 1);
        EXPECT_LE(state->video_in_fill, mjpeg_buffer_bytes(state));
        if (c.shown)
            EXPECT_LE(difference_from(expected), TOLERANCE);
        else
            EXPECT_TRUE(region_blank());
        end_video_session();
    }
}

TEST_F(ChunkDecoding, MjpegPicturesOfEverySamplingAreConvertedFromTheirOwnFormat)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
    };
    const Case cases[] = {
        {"4:2:0", encode_jpeg_images(320, 240, 1, AV_PIX_FMT_YUVJ420P)[0]},
        {"4:2:2", encode_jpeg_images(320, 240, 1, AV_PIX_FMT_YUVJ422P)[0]},
        {"4:4:4", encode_jpeg_images(320, 240, 1, AV_PIX_FMT_YUVJ444P)[0]},
        {"greyscale", encode_grey_jpeg(320, 240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.image.empty());
        BgrPicture expected = reference_decode(AV_CODEC_ID_MJPEG, c.image, 640, 480)[0];
        std::vector<uint8_t> stream = c.image;
        stream.resize(stream.size() + 9 * VIDEO_CHUNK_BYTES, 0x00);
        begin(320, 240, STREAM_MJPEG, 640, 480);
        for (const auto& chunk : chunks_of(stream))
            ASSERT_EQ(decode_video_chunk(chunk.data()), 1);
        EXPECT_LE(difference_from(expected), TOLERANCE);
        end_video_session();
    }
}

TEST_F(ChunkDecoding, MjpegFullRangeLevelsKeepTheirValue)
{
    // A full-range picture converted as limited range would lose its darkest and brightest levels
    // and stretch the rest: 40 would come out near 28, and 250 clipped to 255.
    struct Case {
        uint8_t blue, green, red;
    };
    for (const Case& c : {Case{40, 40, 40}, Case{250, 250, 250}, Case{8, 8, 8}, Case{30, 120, 220}}) {
        SCOPED_TRACE(std::to_string(c.blue) + "," + std::to_string(c.green) + "," + std::to_string(c.red));
        std::vector<uint8_t> stream = encode_flat_jpeg(64, 48, c.blue, c.green, c.red);
        stream.resize(stream.size() + 2 * VIDEO_CHUNK_BYTES, 0x00);
        begin(64, 48, STREAM_MJPEG, 64, 48);
        for (const auto& chunk : chunks_of(stream))
            ASSERT_EQ(decode_video_chunk(chunk.data()), 1);
        const uint8_t* centre = video_region.data() + (24 * 64 + 32) * 3;
        EXPECT_NEAR(centre[0], c.blue, 4);
        EXPECT_NEAR(centre[1], c.green, 4);
        EXPECT_NEAR(centre[2], c.red, 4);
        end_video_session();
    }
}

TEST_F(ChunkDecoding, H263RingTakesPicturesInOrderWrapsAndDropsAtTenWaiting)
{
    // 176x144, the scene still from frame 8 on and an intra frame every sixth, so that several small
    // frames end in one chunk. The parser gives a picture when the next frame starts.
    std::vector<size_t> starts;
    std::vector<uint8_t> stream = encode_h263_stream(176, 144, 40, SceneOptions{8}, 6, &starts);
    std::vector<BgrPicture> expected = reference_decode(AV_CODEC_ID_H263, stream, 320, 240, false);
    ASSERT_EQ(expected.size(), 39u);
    // Pictures out after feeding `bytes` of the stream: the frames whose successor has started.
    auto pictures_after = [&](size_t bytes) {
        int count = 0;
        for (size_t i = 1; i < starts.size(); i++)
            count += starts[i] + 3 <= bytes ? 1 : 0;
        return count;
    };
    begin(176, 144, STREAM_H263, 320, 240);
    hold_display_thread();
    uint8_t* ring = state->video_in.load();
    auto chunks = chunks_of(stream);
    bool two_in_one_call = false;
    size_t fed = 0;
    size_t chunk_index = 0;
    // Until ten wait: each picture goes to the next slot.
    for (; chunk_index < chunks.size() && pictures_after(fed + VIDEO_CHUNK_BYTES) <= 10; chunk_index++) {
        int before = state->frames_made.load();
        ASSERT_EQ(decode_video_chunk(chunks[chunk_index].data()), 1);
        fed += VIDEO_CHUNK_BYTES;
        EXPECT_EQ(state->frames_made.load(), pictures_after(fed));
        two_in_one_call |= state->frames_made.load() - before >= 2;
    }
    ASSERT_LT(chunk_index, chunks.size());
    EXPECT_TRUE(two_in_one_call);
    // The chunk that brings pictures beyond ten: they are dropped.
    ASSERT_EQ(decode_video_chunk(chunks[chunk_index++].data()), 1);
    fed += VIDEO_CHUNK_BYTES;
    int out = pictures_after(fed);
    ASSERT_GT(out, 10);
    EXPECT_EQ(state->frames_made.load(), 10);
    EXPECT_EQ(state->frame_out.load(), ring) << "after the tenth slot the write position is back at the start";
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        EXPECT_LE(max_byte_difference(slot(i), expected[i].pixels.data(), expected[i].pixels.size()), TOLERANCE);
    }
    // Three shown: the next three pictures go to slots 0 to 2.
    state->frames_shown.store(3);
    int first_new = -1;
    while (chunk_index < chunks.size() && state->frames_made.load() < 13) {
        int before = pictures_after(fed);
        ASSERT_EQ(decode_video_chunk(chunks[chunk_index++].data()), 1);
        fed += VIDEO_CHUNK_BYTES;
        if (first_new < 0 && pictures_after(fed) > before)
            first_new = before;
    }
    ASSERT_EQ(state->frames_made.load(), 13);
    EXPECT_EQ(state->frame_out.load(), slot(3));
    EXPECT_LE(max_byte_difference(slot(0), expected[first_new].pixels.data(), expected[first_new].pixels.size()),
              TOLERANCE);
}

TEST_F(ChunkDecoding, DecoderErrorInTheMiddleOfAChunkEndsDecodingAndKeepsTheRingCounted)
{
    std::vector<size_t> starts;
    std::vector<uint8_t> stream = encode_h263_stream(176, 144, 12, SceneOptions{3}, 100, &starts);
    // Frame 6's picture header loses its marker bit: the decoder refuses that frame.
    stream[starts[6] + 3] &= static_cast<uint8_t>(~0x02);
    begin(176, 144, STREAM_H263, 176, 144);
    hold_display_thread();
    auto chunks = chunks_of(stream);
    size_t fed = 0;
    int result = 1;
    size_t chunk_index = 0;
    for (; chunk_index < chunks.size() && result == 1; chunk_index++) {
        result = decode_video_chunk(chunks[chunk_index].data());
        fed += VIDEO_CHUNK_BYTES;
    }
    EXPECT_EQ(result, 0);
    EXPECT_GE(fed, starts[7] + 3) << "the broken frame ends where frame 7 starts";
    EXPECT_LT(fed - VIDEO_CHUNK_BYTES, starts[7] + 3);
    EXPECT_EQ(state->frames_made.load(), 6) << "pictures 0 to 5 stay in the ring";

    // An MJPEG image whose frame header is broken (no components) ends decoding too.
    state->frame_out.store(nullptr);
    held_ring = false;
    end_video_session();
    std::vector<uint8_t> image = encode_jpeg_images(64, 48, 1, AV_PIX_FMT_YUVJ420P)[0];
    for (size_t i = 2; i + 9 < image.size(); i++) {
        if (image[i] == 0xFF && image[i + 1] == 0xC0) {
            image[i + 9] = 0;  // number of components
            break;
        }
    }
    image.resize(image.size() + 2 * VIDEO_CHUNK_BYTES, 0);
    begin(64, 48, STREAM_MJPEG, 64, 48);
    result = 1;
    for (const auto& chunk : chunks_of(image))
        result = result ? decode_video_chunk(chunk.data()) : 0;
    EXPECT_EQ(result, 0);
}

namespace {

// The display thread held at its wait for the first picture until the test lets it go; then, at the
// pace sleep after each frame, the region compared with the picture made as that number.
std::atomic<bool> display_held{false};
std::atomic<bool> display_released{false};
std::vector<BgrPicture> pictures_in_order;
std::vector<std::pair<int, int>> shown_checks;  // frames shown, difference; display thread until joined

void check_each_shown(int)
{
    int shown = stream_state->frames_shown.load();
    if (shown == 0) {
        display_held.store(true);
        while (!display_released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    int difference = 256;
    if (shown <= static_cast<int>(pictures_in_order.size())) {
        std::vector<uint8_t> expected = rows_reversed(pictures_in_order[shown - 1]);
        difference = max_byte_difference(stream_state->video_out, expected.data(), expected.size());
    }
    shown_checks.emplace_back(shown, difference);
}

struct ReleaseDisplay {
    ~ReleaseDisplay() { display_released.store(true); }
};

// Where the display thread last blocked on an empty ring: the frames it had shown then.
std::atomic<int> blocked_after_shown{-1};

void note_display_wait(int)
{
    blocked_after_shown.store(stream_state->frames_shown.load());
}

}  // namespace

TEST_F(ChunkDecoding, DisplayThreadPresentsTheRingOldestFirstAndStopsWhenTheSessionEnds)
{
    // 16 frames give 15 distinct pictures: more than the ring holds. The display thread is held before
    // its first picture until six or more wait in the ring; the rest is fed while it shows them, so it
    // wraps around. Each part stays below ten waiting, so nothing is dropped, and each frame shown must
    // be the next one made.
    std::vector<uint8_t> stream = encode_h263_stream(352, 288, 16);
    pictures_in_order = reference_decode(AV_CODEC_ID_H263, stream, 320, 240, false);
    ASSERT_EQ(pictures_in_order.size(), 15u);
    for (size_t i = 1; i < pictures_in_order.size(); i++)
        ASSERT_GT(max_byte_difference(pictures_in_order[i - 1].pixels.data(), pictures_in_order[i].pixels.data(),
                                      pictures_in_order[i].pixels.size()),
                  4 * TOLERANCE)
            << "pictures " << i - 1 << " and " << i << " must differ";
    display_held.store(false);
    display_released.store(false);
    shown_checks.clear();
    set_sleep_observer(check_each_shown);
    begin(352, 288, STREAM_H263, 320, 240);
    auto chunks = chunks_of(stream);
    size_t next = 0;
    {
        ReleaseDisplay release;
        ASSERT_TRUE(eventually([] { return display_held.load(); }));
        while (next < chunks.size() && state->frames_made.load() < 6)
            ASSERT_EQ(decode_video_chunk(chunks[next++].data()), 1);
    }
    int made = state->frames_made.load();
    ASSERT_LT(made, 10);
    ASSERT_TRUE(eventually([&] { return state->frames_shown.load() == made; }));
    while (next < chunks.size())
        ASSERT_EQ(decode_video_chunk(chunks[next++].data()), 1);
    ASSERT_EQ(state->frames_made.load(), 15);
    ASSERT_TRUE(eventually([&] { return state->frames_shown.load() == 15; }));
    EXPECT_LE(difference_from(pictures_in_order[14]), TOLERANCE);
    end_video_session();  // the presenting thread sees the cleared write position and is joined
    EXPECT_EQ(state->display_thread_handle, nullptr);
    set_sleep_observer(nullptr);

    std::vector<int> shown_numbers;
    for (const auto& [shown, difference] : shown_checks) {
        shown_numbers.push_back(shown);
        EXPECT_LE(difference, TOLERANCE) << "frame " << shown << " shown is not picture " << shown - 1;
    }
    std::vector<int> in_order(15);
    std::iota(in_order.begin(), in_order.end(), 1);
    EXPECT_EQ(shown_numbers, in_order);
}

TEST_F(ChunkDecoding, DisplayThreadWaitingOnAnEmptyRingIsWokenByEachNewPicture)
{
    // The bound of the wait on an empty ring is set far beyond the test's patience: a picture made
    // while the thread waits can only be shown in time because its making wakes the thread.
    std::vector<uint8_t> stream = encode_h263_stream(352, 288, 24);
    std::vector<BgrPicture> expected = reference_decode(AV_CODEC_ID_H263, stream, 320, 240, false);
    blocked_after_shown.store(-1);
    set_display_wait_for_test(note_display_wait, 3600 * 1000);
    begin(352, 288, STREAM_H263, 320, 240);
    auto chunks = chunks_of(stream);
    size_t next = 0;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        int made = state->frames_made.load();
        if (round > 0) {
            // Everything made so far is shown and the thread blocks on the empty ring.
            ASSERT_TRUE(eventually([&] { return blocked_after_shown.load() == made; }));
        }
        while (next < chunks.size() && state->frames_made.load() == made)
            ASSERT_EQ(decode_video_chunk(chunks[next++].data()), 1);
        ASSERT_GT(state->frames_made.load(), made);
        made = state->frames_made.load();
        ASSERT_LE(made, static_cast<int>(expected.size()));
        ASSERT_TRUE(eventually([&] { return state->frames_shown.load() == made; }, 10000))
            << "a picture made while the thread waits must wake it";
        EXPECT_LE(difference_from(expected[made - 1]), TOLERANCE);
    }
}

namespace {

// What the display thread asked to sleep, with the frames it had shown at that moment.
std::mutex sleeps_lock;
std::vector<std::pair<int, int>> sleeps;

void record_sleep(int ms)
{
    std::lock_guard<std::mutex> guard(sleeps_lock);
    sleeps.emplace_back(ms, stream_state->frames_shown.load());
}

double thread_cpu_seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

TEST_F(ChunkDecoding, DisplayThreadSleepsTheFramePaceOnceAfterEachFrame)
{
    // Before the first picture it waits in steps of the pace; after each frame it sleeps the pace once
    // and, while the ring is empty, waits without sleeping in steps.
    std::vector<uint8_t> stream = encode_h263_stream(352, 288, 16);
    sleeps.clear();
    set_sleep_observer(record_sleep);
    begin(352, 288, STREAM_H263, 320, 240);
    auto chunks = chunks_of(stream);
    for (size_t next = 0; next < chunks.size() && state->frames_made.load() < 6; next++)
        ASSERT_EQ(decode_video_chunk(chunks[next].data()), 1);
    int made = state->frames_made.load();
    ASSERT_LT(made, 10);
    ASSERT_TRUE(eventually([&] { return state->frames_shown.load() == made; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the ring stays empty a while
    end_video_session();
    set_sleep_observer(nullptr);

    std::vector<std::pair<int, int>> after_frames;
    std::vector<std::pair<int, int>> expected;
    for (int shown = 1; shown <= made; shown++)
        expected.emplace_back(25, shown);
    for (const auto& [ms, shown] : sleeps) {
        if (shown == 0)
            EXPECT_EQ(ms, 25) << "waiting for the first picture";
        else
            after_frames.emplace_back(ms, shown);
    }
    EXPECT_EQ(after_frames, expected);
}

TEST_F(ChunkDecoding, DisplayThreadWaitingOnAnEmptyRingTakesNoProcessorTime)
{
    // A display thread of the test's own, so that its processor time can be read, on a ring whose
    // frames have all been shown. Bound generous: a waiting thread uses next to nothing, one that
    // keeps polling uses what the scheduler gives it.
    std::vector<uint8_t> stream = encode_h263_stream(176, 144, 4);
    begin(176, 144, STREAM_H263, 176, 144);
    hold_display_thread();
    std::thread display([this] { display_thread(state); });
    clockid_t clock;
    ASSERT_EQ(pthread_getcpuclockid(display.native_handle(), &clock), 0);
    for (const auto& chunk : chunks_of(stream))
        ASSERT_EQ(decode_video_chunk(chunk.data()), 1);
    int made = state->frames_made.load();
    bool shown = eventually([&] { return state->frames_shown.load() == made; });

    double cpu_before = thread_cpu_seconds(clock);
    auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    double cpu = thread_cpu_seconds(clock) - cpu_before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    uint8_t* ring = state->frame_out.exchange(nullptr);
    display.join();
    state->frame_out.store(ring);
    ASSERT_GE(made, 1);
    ASSERT_TRUE(shown);
    EXPECT_LT(cpu, 0.2 * wall) << "the display thread spins while the ring is empty";
}

TEST(JpegImages, ImagesAreFramedByTheirMarkersAndSegmentLengths)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        JpegFind found;
        int start, end;
    };
    const Case cases[] = {
        {"an end marker inside a segment (thumbnail) does not end the image",
         {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD9, 0x12, 0x34, 0x11, 0xFF, 0xD9}, JPEG_COMPLETE, 0, 13},
        {"fill bytes before a segment",
         {0xFF, 0xD8, 0xFF, 0xFF, 0xE0, 0x00, 0x04, 0xFF, 0xD9, 0xFF, 0xD9}, JPEG_COMPLETE, 0, 11},
        {"fill bytes before the end", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD9}, JPEG_COMPLETE, 0, 6},
        {"stuffing and restart markers in the coded data",
         {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0x00, 0xFF, 0xD0, 0x22, 0xFF, 0xD7, 0xFF, 0xD9},
         JPEG_COMPLETE, 0, 16},
        {"bytes before the start belong to no image", {0x00, 0xD9, 0xFF, 0xD8, 0x11, 0xFF, 0xD9, 0x22},
         JPEG_COMPLETE, 2, 7},
        {"a segment length past the end waits for more",
         {0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00, 0xFF, 0xD9}, JPEG_INCOMPLETE, 0, 8},
        {"a segment whose length has not arrived", {0x33, 0xFF, 0xD8, 0xFF, 0xE1, 0x00}, JPEG_INCOMPLETE, 1, 6},
        {"a segment length below two counts as none",
         {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xD9}, JPEG_COMPLETE, 0, 8},
        {"the next start marker cuts the image short",
         {0x00, 0xFF, 0xD8, 0x11, 0x22, 0xFF, 0xD8, 0x33, 0xFF, 0xD9}, JPEG_CUT_SHORT, 1, 5},
        {"a start marker as the last bytes", {0x00, 0xFF, 0xD8}, JPEG_INCOMPLETE, 1, 3},
        {"no start marker", {0x00, 0xFF, 0xD9, 0xD8, 0x11, 0xFF}, JPEG_NO_START, 6, 6},
        {"nothing", {}, JPEG_NO_START, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int start = -1, end = -1;
        EXPECT_EQ(find_jpeg_image(c.bytes.data(), static_cast<int>(c.bytes.size()), &start, &end), c.found);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}
