// Session set-up and teardown: the verdict on every kind of header, what each stream kind sets up,
// the output-size guard, the clearing of the shared video memory, and teardowns that are harmless
// after nothing, after a partial set-up and twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#include <malloc.h>

#include "pipeline/chunk_decoding.h"
#include "pipeline/frame_transform.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_header.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/thread.h"
#include "tests/support/stream_fixture.h"

namespace {

constexpr uint8_t OLD_FRAME_BYTE = 0xAB;
const char* const UPDATE_PHONE = "Invalid App version! You need to update Quillvex on your phone.";
const char* const UPDATE_CLIENT = "Invalid App version! You may need to update this client.";
const char* const BAD_STREAM = "Invalid data stream!";

// The rotation list as the user works it while a session starts: just before each section that the
// session start runs under the transform lock, the moment at which a change from the user-interface
// thread can land, the next choice is made.
struct ListChoice {
    int rotation;
    float angle, scale_x, scale_y, shift_x, shift_y;  // its values at 640 x 480
};
const ListChoice list_choices[] = {
    {ROTATE_PLUS90_FIT, 90, 480.0f / 640.0f, 640.0f / 480.0f, 640, 0},
    {ROTATE_MINUS90_CROP, 270, 1, -640.0f / 480.0f, 640, 480},
    {ROTATE_PLUS90_CROP, 90, 1, 640.0f / 480.0f, 640, 0},
};
int list_choices_made = 0;
bool choosing = false;

void choose_next_rotation(StreamState* state)
{
    if (choosing || list_choices_made == static_cast<int>(std::size(list_choices)))
        return;
    choosing = true;  // the choice's own section is not a session step
    set_rotation(state, list_choices[list_choices_made++].rotation);
    choosing = false;
}

class VideoSetup : public StreamFixture {
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        std::fill(video_region.begin(), video_region.end(), OLD_FRAME_BYTE);
    }
    void TearDown() override
    {
        end_video_session();
        av_max_alloc(INT_MAX);
        StreamFixture::TearDown();
    }

    // Bytes of the region, from `from`, that still hold the previous picture.
    bool region_kept_from(size_t from) const
    {
        return std::all_of(video_region.begin() + static_cast<long>(from), video_region.end(),
                           [](uint8_t byte) { return byte == OLD_FRAME_BYTE; });
    }
    bool region_zero_to(size_t to) const
    {
        return std::all_of(video_region.begin(), video_region.begin() + static_cast<long>(to),
                           [](uint8_t byte) { return byte == 0; });
    }

    // Nothing of a session is left in the record.
    void expect_at_rest() const
    {
        EXPECT_EQ(state->video_in.load(), nullptr);
        EXPECT_EQ(state->frame_out.load(), nullptr);
        EXPECT_EQ(state->video_ctx, nullptr);
        EXPECT_EQ(state->video_parser, nullptr);
        EXPECT_EQ(state->scaler, nullptr);
        EXPECT_EQ(state->display_thread_handle, nullptr);
    }
};

}  // namespace

TEST(StreamHeaderTest, VerdictOnEveryKindOfHeader)
{
    struct Case {
        std::vector<uint8_t> bytes;
        HeaderVerdict verdict;
        int width, height, mode;
    };
    const Case cases[] = {
        {{0x01, 0x40, 0x00, 0xF0, 0x0D}, HEADER_ACCEPTED, 320, 240, STREAM_RAW_NV21},
        {{0x01, 0x60, 0x01, 0x20, 0x0E}, HEADER_ACCEPTED, 352, 288, STREAM_H263},
        {{0x02, 0x80, 0x01, 0xE0, 0x0F}, HEADER_ACCEPTED, 640, 480, STREAM_MJPEG},
        {{0x01, 0x40, 0x00, 0xF0, 0x01}, HEADER_ACCEPTED, 320, 240, STREAM_RAW_NV21},  // older raw, narrow
        {{0x01, 0x8F, 0x00, 0xF0, 0x07}, HEADER_ACCEPTED, 399, 240, STREAM_RAW_NV21},
        {{0x01, 0x90, 0x01, 0x2C, 0x07}, HEADER_OLD_PHONE_APP, 400, 300, 7},  // older raw, too wide
        {{0x01, 0x90, 0x01, 0x2C, 0x01}, HEADER_OLD_PHONE_APP, 400, 300, 1},
        {{0x01, 0x40, 0x00, 0xF0, 0x10}, HEADER_NEW_PHONE_APP, 320, 240, 16},
        {{0x01, 0x40, 0x00, 0xF0, 0x7F}, HEADER_NEW_PHONE_APP, 320, 240, 127},
        {{0x01, 0x40, 0x00, 0xF0, 0x00}, HEADER_OLD_PHONE_APP, 320, 240, 0},
        {{0x01, 0x40, 0x00, 0xF0, 0x0C}, HEADER_OLD_PHONE_APP, 320, 240, 12},
        {{0x01, 0x40, 0x00, 0xF0, 0x80}, HEADER_OLD_PHONE_APP, 320, 240, -128},
        {{0x01, 0x40, 0x00, 0xF0, 0xFF}, HEADER_OLD_PHONE_APP, 320, 240, -1},
        {{0x10, 0x00, 0x10, 0x00, 0x0D}, HEADER_ACCEPTED, 4096, 4096, STREAM_RAW_NV21},  // the largest taken
        {{0x10, 0x01, 0x00, 0xF0, 0x0D}, HEADER_BAD_SIZE, 4097, 240, 99},
        {{0x00, 0xF0, 0x10, 0x01, 0x0F}, HEADER_BAD_SIZE, 240, 4097, 99},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0E}, HEADER_BAD_SIZE, 65535, 65535, 99},
        {{0x00, 0x00, 0x00, 0xF0, 0x0D}, HEADER_BAD_SIZE, 0, 240, 99},  // the mode byte is not read
        {{0x01, 0x40, 0x00, 0x00, 0x0D}, HEADER_BAD_SIZE, 320, 0, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        StreamHeader header;
        header.mode = 99;
        EXPECT_EQ(parse_stream_header(c.bytes.data(), &header), c.verdict);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(header.mode, c.mode);
    }
    EXPECT_EQ(header_verdict_message(HEADER_ACCEPTED), nullptr);
    EXPECT_STREQ(header_verdict_message(HEADER_BAD_SIZE), BAD_STREAM);
    EXPECT_STREQ(header_verdict_message(HEADER_OLD_PHONE_APP), UPDATE_PHONE);
    EXPECT_STREQ(header_verdict_message(HEADER_NEW_PHONE_APP), UPDATE_CLIENT);
}

TEST_F(VideoSetup, RefusedHeadersShowTheirMessageAndLeaveThePictureAndNothingElse)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
        int mode_after;
    };
    const Case cases[] = {
        {{0x01, 0x90, 0x01, 0x2C, 0x07}, UPDATE_PHONE, 7},
        {{0x01, 0x40, 0x00, 0xF0, 0x10}, UPDATE_CLIENT, 16},
        {{0x01, 0x40, 0x00, 0xF0, 0x7F}, UPDATE_CLIENT, 127},
        {{0x01, 0x40, 0x00, 0xF0, 0x0C}, UPDATE_PHONE, 12},
        {{0x01, 0x40, 0x00, 0xF0, 0x80}, UPDATE_PHONE, -128},
        {{0x00, 0x00, 0x00, 0xF0, 0x0D}, BAD_STREAM, 42},  // stream_mode keeps the last session's value
        {{0x01, 0x40, 0x00, 0x00, 0x0D}, BAD_STREAM, 42},
        {{0x20, 0x00, 0x00, 0xF0, 0x0F}, BAD_STREAM, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        recorder.clear();
        state->stream_mode.store(42);
        EXPECT_EQ(begin_video_session(c.bytes.data()), 0);
        EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{c.message, "Error", 0x30}}));
        EXPECT_EQ(state->stream_mode.load(), c.mode_after);
        EXPECT_TRUE(region_kept_from(0)) << "a refused header leaves the previous picture";
        expect_at_rest();
        end_video_session();
    }
}

TEST_F(VideoSetup, EachStreamKindSetsUpItsBuffersAndClearsThePictureArea)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int16_t out_width, out_height;
        int mode, frame_bytes, fill, mjpeg_buffer;
        bool decoder, ring;
    };
    const Case cases[] = {
        // Raw 320x240 at 640x480: one NV21 frame of 115,200 bytes, nothing buffered yet.
        {{0x01, 0x40, 0x00, 0xF0, 0x0D}, 640, 480, STREAM_RAW_NV21, 115200, 0, 0, false, false},
        {{0x01, 0x8F, 0x00, 0xF0, 0x07}, 320, 240, STREAM_RAW_NV21, 399 * 240 * 3 / 2, 0, 0, false, false},
        // H.263 at 320x240: slots of 230,400 bytes, a ring of 2,304,000.
        {{0x00, 0xB0, 0x00, 0x90, 0x0E}, 320, 240, STREAM_H263, 230400, 2304000, 0, true, true},
        // MJPEG 320x240: a threshold of 28,800 bytes over a buffer of one NV21 frame and a chunk.
        {{0x01, 0x40, 0x00, 0xF0, 0x0F}, 640, 480, STREAM_MJPEG, 28800, 0, 115200 + 4080, true, false},
        {{0x00, 0xB0, 0x00, 0x90, 0x0F}, 320, 240, STREAM_MJPEG, 9504, 0, 38016 + 4080, true, false},
        // The whole region at the largest output size.
        {{0x01, 0x40, 0x00, 0xF0, 0x0D}, 1280, 960, STREAM_RAW_NV21, 115200, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " at " + std::to_string(c.out_width));
        std::fill(video_region.begin(), video_region.end(), OLD_FRAME_BYTE);
        set_output_size_setting(c.out_width, c.out_height);
        ASSERT_EQ(begin_video_session(c.bytes.data()), 1);
        EXPECT_TRUE(recorder.messages().empty());
        EXPECT_EQ(state->stream_mode.load(), c.mode);
        EXPECT_EQ(state->src_width, (c.bytes[0] << 8) | c.bytes[1]);
        EXPECT_EQ(state->out_width, c.out_width);
        EXPECT_EQ(state->out_height, c.out_height);
        EXPECT_FLOAT_EQ(state->aspect, static_cast<float>(c.out_width) / c.out_height);
        EXPECT_EQ(state->frame_bytes, c.frame_bytes);
        EXPECT_EQ(state->video_in_fill, c.fill);
        if (c.mode == STREAM_MJPEG) {
            EXPECT_EQ(mjpeg_buffer_bytes(state), c.mjpeg_buffer);
        }
        EXPECT_NE(state->video_in.load(), nullptr);
        EXPECT_NE(state->scaler, nullptr);
        EXPECT_EQ(state->video_ctx != nullptr, c.decoder);
        EXPECT_EQ(state->display_thread_handle != nullptr, c.ring);
        if (c.ring) {
            EXPECT_EQ(state->frame_out.load(), state->video_in.load());
            EXPECT_EQ(state->frames_made.load(), 0);
            EXPECT_EQ(state->frames_shown.load(), 0);
            EXPECT_NE(state->video_parser, nullptr);
        } else {
            EXPECT_NE(state->frame_out.load(), nullptr);
            EXPECT_NE(state->frame_out.load(), state->video_in.load());
        }
        size_t picture = static_cast<size_t>(c.out_width) * c.out_height * 3;
        EXPECT_TRUE(region_zero_to(picture));
        if (picture < video_region.size()) {
            EXPECT_TRUE(region_kept_from(picture)) << "beyond the picture the region is not written";
        }

        end_video_session();
        expect_at_rest();
        end_video_session();  // a second teardown does nothing
        expect_at_rest();
    }
}

namespace {

// Bytes the scaler writes past a BGR24 frame of exactly width x height x 3 bytes when it converts a
// picture of that same size and format, as a session does.
int converter_spill(int format, int width, int height)
{
    AVFrame* picture = av_frame_alloc();
    picture->format = format;
    picture->width = width;
    picture->height = height;
    EXPECT_EQ(av_frame_get_buffer(picture, 0), 0);
    SwsContext* scaler = sws_getContext(width, height, static_cast<AVPixelFormat>(format), width, height,
                                        AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    size_t frame = static_cast<size_t>(width) * height * 3;
    std::vector<uint8_t> out(frame + 4096, 0xA5);
    uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {width * 3, 0, 0, 0};
    sws_scale(scaler, picture->data, picture->linesize, 0, height, planes, strides);
    sws_freeContext(scaler);
    av_frame_free(&picture);
    int spill = 0;
    for (size_t at = frame; at < out.size(); at++)
        if (out[at] != 0xA5)
            spill = static_cast<int>(at - frame) + 1;
    return spill;
}

}  // namespace

TEST_F(VideoSetup, OutputFrameHoldsWhatTheConverterWritesPastItsLastRow)
{
    // Converting without scaling, the scaler's vector code writes whole groups of pixels, past the
    // last row when the width is no multiple of 16: a phone's picture at an output size a settings
    // file can hold must not write past the session's output frame.
    struct Case {
        std::vector<uint8_t> bytes;
        int format;
    };
    const Case cases[] = {
        {{0x00, 0x58, 0x00, 0x3C, 0x0F}, AV_PIX_FMT_YUV420P},  // MJPEG 88x60, 4:2:0
        {{0x00, 0x02, 0x00, 0x04, 0x0D}, AV_PIX_FMT_NV21},     // raw 2x4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        int width = (c.bytes[0] << 8) | c.bytes[1];
        int height = (c.bytes[2] << 8) | c.bytes[3];
        int spill = converter_spill(c.format, width, height);
        ASSERT_GT(spill, 0) << "the case no longer shows the converter's spill";
        set_output_size_setting(static_cast<int16_t>(width), static_cast<int16_t>(height));
        ASSERT_EQ(begin_video_session(c.bytes.data()), 1);
        EXPECT_GE(malloc_usable_size(state->frame_out.load()), static_cast<size_t>(width * height * 3 + spill));
        end_video_session();
    }
}

TEST_F(VideoSetup, ARotationChosenWhileTheSessionStartsIsNeverUndone)
{
    const uint8_t header[] = {0x01, 0x40, 0x00, 0xF0, 0x0D};
    set_output_size_setting(640, 480);  // the record still holds the sizes of no session
    list_choices_made = 0;
    set_transform_lock_observer(choose_next_rotation);
    int accepted = begin_video_session(header);
    set_transform_lock_observer(nullptr);
    ASSERT_EQ(accepted, 1);
    ASSERT_GE(list_choices_made, 1);

    // The last choice stands, with its values for the session's output size.
    const ListChoice& last = list_choices[list_choices_made - 1];
    EXPECT_EQ(state->rotation, last.rotation);
    EXPECT_EQ(state->angle, last.angle);
    EXPECT_FLOAT_EQ(state->scale_x, last.scale_x);
    EXPECT_FLOAT_EQ(state->scale_y, last.scale_y);
    EXPECT_EQ(state->shift_x, last.shift_x);
    EXPECT_EQ(state->shift_y, last.shift_y);
}

TEST_F(VideoSetup, OutputSizesTheRegionCannotHoldAreRefusedOrTakenAsTheLargest)
{
    const uint8_t header[] = {0x01, 0x40, 0x00, 0xF0, 0x0D};
    struct Case {
        int16_t width, height;
        int accepted_width, accepted_height;  // 0: refused
    };
    const Case cases[] = {
        {0, 240, 0, 0}, {320, 0, 0, 0}, {-320, 240, 0, 0}, {320, -240, 0, 0},
        {1281, 960, 1280, 960}, {1280, 961, 1280, 960}, {2000, 100, 1280, 960}, {32767, 32767, 1280, 960},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        recorder.clear();
        set_output_size_setting(c.width, c.height);
        if (c.accepted_width == 0) {
            EXPECT_EQ(begin_video_session(header), 0);
            EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Invalid output resolution!"});
            EXPECT_TRUE(region_kept_from(0));
            expect_at_rest();
        } else {
            EXPECT_EQ(begin_video_session(header), 1);
            EXPECT_EQ(state->out_width, c.accepted_width);
            EXPECT_EQ(state->out_height, c.accepted_height);
            std::vector<uint8_t> chunk(VIDEO_CHUNK_BYTES, 0x80);
            for (int i = 0; i < 30; i++)
                decode_video_chunk(chunk.data());  // a frame is drawn, inside the region
        }
        end_video_session();
    }
}

TEST_F(VideoSetup, DecoderThatDoesNotOpenIsReportedAndItsPartsReleased)
{
    // An encoder in the decoder's place: the context is made, but opening it fails.
    const uint8_t h263[] = {0x00, 0xB0, 0x00, 0x90, 0x0E};
    const uint8_t mjpeg[] = {0x00, 0xB0, 0x00, 0x90, 0x0F};
    const AVCodec* h263_decoder = state->h263_decoder;
    const AVCodec* mjpeg_decoder = state->mjpeg_decoder;
    state->h263_decoder = avcodec_find_encoder(AV_CODEC_ID_H263);
    state->mjpeg_decoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);

    EXPECT_EQ(begin_video_session(h263), 0);
    EXPECT_NE(state->video_ctx, nullptr) << "the unopened context is left for the teardown";
    EXPECT_EQ(state->display_thread_handle, nullptr);
    EXPECT_EQ(state->video_in.load(), nullptr);
    EXPECT_TRUE(region_zero_to(320 * 240 * 3)) << "the header was accepted";
    end_video_session();
    expect_at_rest();

    EXPECT_EQ(begin_video_session(mjpeg), 0);
    end_video_session();
    expect_at_rest();
    EXPECT_EQ(recorder.texts(), (std::vector<std::string>{"Decoder Error (3)", "Decoder Error (4)"}));
    state->h263_decoder = h263_decoder;
    state->mjpeg_decoder = mjpeg_decoder;
}

TEST_F(VideoSetup, BuffersThatCannotBeAllocatedRefuseTheSessionCleanly)
{
    struct Case {
        std::vector<uint8_t> bytes;
        size_t allocation_limit;
    };
    const Case cases[] = {
        {{0x10, 0x00, 0x10, 0x00, 0x0D}, 8u << 20},  // raw 4096x4096: a 25 MB input buffer
        {{0x00, 0xB0, 0x00, 0x90, 0x0E}, 4u << 20},  // H.263 at 640x480: a 9 MB ring
        {{0x10, 0x00, 0x10, 0x00, 0x0F}, 8u << 20},  // MJPEG 4096x4096
    };
    set_output_size_setting(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        recorder.clear();
        av_max_alloc(c.allocation_limit);
        EXPECT_EQ(begin_video_session(c.bytes.data()), 0);
        av_max_alloc(INT_MAX);
        EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Decoder Error (2)"});
        EXPECT_EQ(state->display_thread_handle, nullptr);
        end_video_session();
        expect_at_rest();
    }
}

TEST_F(VideoSetup, TeardownStopsADisplayThreadStillWaitingForItsFirstPicture)
{
    const uint8_t h263[] = {0x00, 0xB0, 0x00, 0x90, 0x0E};
    for (int session = 0; session < 3; session++) {
        ASSERT_EQ(begin_video_session(h263), 1);
        ThreadHandle* display = state->display_thread_handle;
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(thread_has_ended(display), 0);
        end_video_session();  // joins the thread before the ring goes
        expect_at_rest();
    }
}

TEST_F(VideoSetup, ANewSessionStartsFromRestAfterOneThatWasNotTornDown)
{
    const uint8_t h263[] = {0x00, 0xB0, 0x00, 0x90, 0x0E};
    const uint8_t mjpeg[] = {0x01, 0x40, 0x00, 0xF0, 0x0F};
    ASSERT_EQ(begin_video_session(h263), 1);
    ASSERT_EQ(begin_video_session(mjpeg), 1);  // the H.263 session's thread and ring are released first
    EXPECT_EQ(state->display_thread_handle, nullptr);
    EXPECT_EQ(state->stream_mode.load(), STREAM_MJPEG);
}
