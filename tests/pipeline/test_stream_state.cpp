// The stream record and the media initialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_setup.h"
#include "platform/drawing.h"
#include "tests/support/message_recorder.h"

TEST(StreamStateTest, InitMediaFindsTheThreeDecodersAndThePictures)
{
    MessageRecorder recorder;
    uint8_t video[16], audio[16];
    // init_media reads and fills the global stream_state, so the record has to be installed there
    // before the call.
    stream_state = new StreamState(video, audio);
    // A return of 1 means success; the checks below then confirm that each decoder, picture and
    // drawing token was set up.
    ASSERT_EQ(init_media(), 1);
    EXPECT_EQ(stream_state->h263_decoder->id, AV_CODEC_ID_H263);
    EXPECT_EQ(stream_state->mjpeg_decoder->id, AV_CODEC_ID_MJPEG);
    EXPECT_STREQ(stream_state->amr_decoder->name, "libopencore_amrnb");
    EXPECT_NE(stream_state->decoded_picture, nullptr);
    EXPECT_NE(stream_state->output_picture, nullptr);
    EXPECT_NE(stream_state->gdiplus_token, 0u);
    // The output pointers must be the very buffers given to the constructor, since only their
    // addresses are compared here.
    EXPECT_EQ(stream_state->video_out, video);
    EXPECT_EQ(stream_state->audio_out, audio);
    // The recorder captures every message raised during initialisation, so an empty list means no
    // error was shown.
    EXPECT_TRUE(recorder.messages().empty());
    delete stream_state;
    // Clearing the global keeps later tests from reaching a record that has already been deleted.
    stream_state = nullptr;
}

TEST(StreamStateTest, TeardownsOfARecordThatNeverHadASessionAreHarmlessAndMayRepeat)
{
    // A connection that breaks before its stream header still runs both teardowns, maybe twice.
    std::vector<uint8_t> video(VIDEO_REGION_BYTES, 0xAB), audio(AUDIO_REGION_BYTES, 0xAB);
    // Both regions start as 0xAB, so any byte a teardown writes stands out in the checks below.
    auto* state = new StreamState(video.data(), audio.data());
    stream_state = state;
    // The second round must find nothing left to release and must not fail on the record it
    // already tore down.
    for (int round = 0; round < 2; round++) {
        end_video_session();
        end_audio_session();
    }
    EXPECT_TRUE(std::all_of(video.begin(), video.end(), [](uint8_t b) { return b == 0xAB; }))
        << "the video teardown leaves the picture";
    EXPECT_TRUE(std::all_of(audio.begin(), audio.end(), [](uint8_t b) { return b == 0; }))
        << "the audio teardown clears the shared audio memory";
    EXPECT_EQ(state->video_in.load(), nullptr);
    EXPECT_EQ(state->frame_out.load(), nullptr);
    EXPECT_EQ(state->display_thread_handle, nullptr);
    EXPECT_EQ(state->audio_in, nullptr);
    EXPECT_EQ(state->pcm_buf, nullptr);
    delete state;  // releases nothing that it does not hold (checked by the address sanitizer)
    stream_state = nullptr;
}

TEST(StreamStateTest, DrawingStartFailureIsReportedAndTheRecordStillDestroys)
{
    MessageRecorder recorder;
    stream_state = new StreamState(nullptr, nullptr);
    // Status 2 makes the drawing start fail. Status 0 is restored straight after the call so that
    // later tests get a working start.
    set_drawing_start_status_for_test(2);
    EXPECT_EQ(init_media(), 0);
    set_drawing_start_status_for_test(0);
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{"Error: Gdi+ failed!", "Error", 0x30}}));
    EXPECT_NE(stream_state->h263_decoder, nullptr) << "what was found stays";
    EXPECT_EQ(stream_state->gdiplus_token, 0u);
    EXPECT_EQ(stream_state->decoded_picture, nullptr) << "no pictures after the failure";
    delete stream_state;
    stream_state = nullptr;
}
