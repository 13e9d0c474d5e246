// The camera end to end: a phone stand-in on loopback streams each kind of video to the real video
// session thread, and the shared video memory must show FFmpeg's own decoding of the same bytes,
// converted to the output size (within 2 per byte) and laid out as the rotation gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "link/link_sockets.h"
#include "pipeline/chunk_decoding.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/thread.h"
#include "tests/support/media_encoder.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

constexpr int TOLERANCE = 2;

struct StreamCase {
    const char* name;
    int mode;
    int width, height;
    int16_t out_width, out_height;
};

class VideoEndToEnd : public StreamFixture {
protected:
    void TearDown() override
    {
        video_running.store(0);
        interrupt_video_session();
        phone.close();
        if (thread) {
            EXPECT_EQ(wait_thread(thread, 5000), 1);
            release_thread(thread);
        }
        StreamFixture::TearDown();
    }

    void start_client_session(int16_t out_width, int16_t out_height)
    {
        set_output_size_setting(out_width, out_height);
        int port = phone.listen();
        ASSERT_NE(port, 0);
        int socket = connect_to_phone("127.0.0.1", port);
        ASSERT_NE(socket, -1);
        ASSERT_TRUE(phone.accept());
        thread = start_video_thread(socket);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(phone.wait_received(23));
    }

    // The stream of a kind, whole chunks of it, and the picture it must leave in the memory: the scene
    // stands still at the end, so the last picture is the same whichever pictures the ring dropped.
    static std::vector<uint8_t> stream_for(const StreamCase& c, BgrPicture* last, int* count)
    {
        std::vector<uint8_t> stream;
        std::vector<BgrPicture> pictures;
        switch (c.mode) {
        case STREAM_RAW_NV21:
            stream = make_nv21_stream(c.width, c.height, 6, SceneOptions{3});
            pictures = reference_nv21(stream, c.width, c.height, c.out_width, c.out_height);
            break;
        case STREAM_MJPEG: {
            stream = join_images(encode_jpeg_images(c.width, c.height, 8, AV_PIX_FMT_YUVJ420P, 4, SceneOptions{5}));
            pictures = reference_decode(AV_CODEC_ID_MJPEG, stream, c.out_width, c.out_height);
            // Bytes with no image push the last images past the decode threshold.
            stream.resize(stream.size() + static_cast<size_t>(c.width) * c.height * 3 / 8 + 2 * VIDEO_CHUNK_BYTES, 0);
            break;
        }
        default:
            // Intra frames only: from the still part on every picture is the same to the byte.
            stream = encode_h263_stream(c.width, c.height, 24, SceneOptions{2}, 1, nullptr, 4);
            // The last frame stays with the parser until a next one would start.
            pictures = reference_decode(AV_CODEC_ID_H263, stream, c.out_width, c.out_height, false);
            break;
        }
        *last = pictures.back();
        *count = static_cast<int>(pictures.size());
        // Whichever of the later pictures is shown last (the H.263 ring fills up from picture 10 on),
        // it must be the same picture.
        for (size_t i = c.mode == STREAM_H263 ? 9 : pictures.size() - 3; i < pictures.size(); i++)
            EXPECT_LE(max_byte_difference(pictures.back().pixels.data(), pictures[i].pixels.data(),
                                          pictures.back().pixels.size()),
                      TOLERANCE)
                << "the scene must stand still at the end, from picture " << i;
        stream.resize((stream.size() + VIDEO_CHUNK_BYTES - 1) / VIDEO_CHUNK_BYTES * VIDEO_CHUNK_BYTES, 0);
        return stream;
    }

    int region_difference(const std::vector<uint8_t>& expected) const
    {
        return max_byte_difference(video_region.data(), expected.data(), expected.size());
    }

    PhoneStandin phone;
    ThreadHandle* thread = nullptr;
};

const StreamCase stream_cases[] = {
    {"raw NV21 320x240 at 640x480", STREAM_RAW_NV21, 320, 240, 640, 480},
    {"MJPEG 640x480 at 320x240", STREAM_MJPEG, 640, 480, 320, 240},
    {"H.263 352x288 at 640x480", STREAM_H263, 352, 288, 640, 480},
};

}  // namespace

TEST_F(VideoEndToEnd, EachStreamKindReachesTheSharedMemory)
{
    for (const StreamCase& c : stream_cases) {
        SCOPED_TRACE(c.name);
        BgrPicture last;
        int pictures = 0;
        std::vector<uint8_t> stream = stream_for(c, &last, &pictures);
        std::vector<uint8_t> expected = rows_reversed(last);
        start_client_session(c.out_width, c.out_height);
        std::vector<uint8_t> bytes = stream_header_bytes(c.width, c.height, c.mode);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        // The memory is read once the writer is known to be done with it: for H.263 when the display
        // thread has shown every picture, else when the session has ended.
        if (c.mode == STREAM_H263) {
            // Paced like a phone, slower than the display thread shows, so that the ring drops nothing.
            for (size_t at = 0; at < bytes.size(); at += 1500) {
                phone.send(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                                bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 1500))));
                ASSERT_TRUE(phone.wait_sent());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Under a sanitizer the ring may still drop a picture; the still end makes that harmless.
            EXPECT_TRUE(eventually([&] {
                int made = state->frames_made.load();
                return made >= 10 && state->frames_shown.load() == made;
            }));
        } else {
            phone.send(bytes, 1500);  // pieces that never line up with the chunks
            ASSERT_TRUE(phone.wait_sent());
        }
        // The phone hangs up: the session ends by itself, and the last picture stays.
        phone.close();
        ASSERT_EQ(wait_thread(thread, 10000), 1);
        release_thread(thread);
        thread = nullptr;
        EXPECT_LE(region_difference(expected), TOLERANCE);
        EXPECT_TRUE(recorder.messages().empty());
        EXPECT_EQ(state->video_in.load(), nullptr);
        EXPECT_EQ(state->display_thread_handle, nullptr);
        phone.~PhoneStandin();
        new (&phone) PhoneStandin;
    }
}

TEST_F(VideoEndToEnd, DecoderErrorWhileStreamingEndsTheSessionWithoutAMessage)
{
    std::vector<size_t> starts;
    std::vector<uint8_t> stream = encode_h263_stream(176, 144, 12, SceneOptions{}, 100, &starts);
    stream[starts[6] + 3] &= static_cast<uint8_t>(~0x02);  // frame 6 loses its marker bit
    stream.resize(stream.size() + 2 * VIDEO_CHUNK_BYTES, 0);
    start_client_session(320, 240);
    std::vector<uint8_t> bytes = stream_header_bytes(176, 144, STREAM_H263);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    phone.send(bytes);
    ASSERT_EQ(wait_thread(thread, 5000), 1) << "the thread ends although the phone keeps the line open";
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(state->display_thread_handle, nullptr);
    EXPECT_TRUE(phone.wait_peer_closed());
}
