// The client's side of the video stream protocol against the phone stand-in on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "link/link_sockets.h"
#include "pipeline/chunk_decoding.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/preview_surface.h"
#include "platform/thread.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

class VideoSession : public StreamFixture {
protected:
    // Starts the video thread connected to the stand-in, as the dialog does in the client methods.
    void start_client_session()
    {
        int port = phone_ref().listen();
        ASSERT_NE(port, 0);
        int socket = connect_to_phone("127.0.0.1", port);
        ASSERT_NE(socket, -1);
        ASSERT_TRUE(phone_ref().accept());
        thread = start_video_thread(socket);
        ASSERT_NE(thread, nullptr);
    }

    // Sends a raw 320x240 header and waits until the thread has taken it: the thread clears the
    // pending command once a header is accepted, which also orders its writes before ours.
    void header_accepted()
    {
        pending_phone_command.store(-1);
        phone_ref().send_header(320, 240, STREAM_RAW_NV21);
        ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
    }

    bool thread_ends(int wait_ms = 5000) { return wait_thread(thread, wait_ms) == 1; }

    void TearDown() override
    {
        video_running.store(0);
        interrupt_video_session();
        phone_ref().close();
        if (thread) {
            EXPECT_TRUE(thread_ends());
            release_thread(thread);
        }
        StreamFixture::TearDown();
    }

    std::unique_ptr<PhoneStandin> phone_owner = std::make_unique<PhoneStandin>();
    PhoneStandin& phone_ref() { return *phone_owner; }
    ThreadHandle* thread = nullptr;
};

std::vector<uint8_t> raw_bytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

}  // namespace

TEST_F(VideoSession, RequestCarriesTheOutputSizeWithoutTerminator)
{
    struct Case {
        int16_t width, height;
        const char* request;
    };
    for (const Case& c : {Case{640, 480, "COMMAND /videre 640x480"}, Case{1280, 960, "COMMAND /videre 1280x960"}}) {
        SCOPED_TRACE(c.request);
        set_output_size_setting(c.width, c.height);
        start_client_session();
        size_t length = std::strlen(c.request);
        ASSERT_TRUE(phone_ref().wait_received(length));
        // Give a terminating zero, had one been sent, time to arrive before looking.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(phone_ref().received_text(), c.request);
        EXPECT_EQ(length, c.width == 640 ? 23u : 24u);
        phone_ref().close();
        EXPECT_TRUE(thread_ends());
        release_thread(thread);
        thread = nullptr;
        phone_owner = std::make_unique<PhoneStandin>();
        recorder.clear();
    }
}

TEST_F(VideoSession, CloseBeforeTheHeaderIsCompleteReportsConnectionLost)
{
    start_client_session();
    ASSERT_TRUE(phone_ref().wait_received(23));
    phone_ref().send({0x01, 0x40, 0x00}, 0, true);  // three of the five header bytes, then the phone hangs up
    ASSERT_TRUE(thread_ends());
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{"Connection lost!\n", "Error", 0x30}}));
    EXPECT_EQ(video_running.load(), 1) << "the flag stays until the user presses Stop";
}

TEST_F(VideoSession, RequestThatCannotBeSentReportsConnectionLost)
{
    int port = phone_ref().listen();
    int socket = connect_to_phone("127.0.0.1", port);
    ASSERT_NE(socket, -1);
    ASSERT_TRUE(phone_ref().accept());
    shutdown(socket, SHUT_WR);  // no send on this connection can succeed any more
    thread = start_video_thread(socket);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread_ends());
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{"Connection lost!", "Error", 0x30}}))
        << "the request's own text, without the line break of the header's";
    EXPECT_TRUE(phone_ref().wait_peer_closed());
    EXPECT_TRUE(phone_ref().received().empty());
    EXPECT_EQ(video_running.load(), 1) << "the flag stays until the user presses Stop";
}

TEST_F(VideoSession, AcceptedHeaderPlacesThePreviewAtTwentyTwentyWithThePhonesFrameSize)
{
    struct Case {
        const char* name;
        int width, height, mode;
        bool placed;
    };
    const Case cases[] = {
        {"accepted, wider than high", 176, 144, STREAM_RAW_NV21, true},
        {"accepted, higher than wide", 240, 320, STREAM_MJPEG, true},
        {"refused", 320, 240, 0x10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_preview_surface();
        recorder.clear();
        start_client_session();
        ASSERT_TRUE(phone_ref().wait_received(23));
        pending_phone_command.store(-1);
        phone_ref().send_header(c.width, c.height, c.mode);
        if (c.placed) {
            // The command is cleared just after the placement was asked for.
            ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
        } else {
            ASSERT_TRUE(thread_ends());
        }
        PreviewPlacement placement;
        ASSERT_EQ(take_preview_placement(&placement), c.placed ? 1 : 0);
        if (c.placed) {
            EXPECT_EQ(placement.x, 20);
            EXPECT_EQ(placement.y, 20);
            EXPECT_EQ(placement.width, c.width);
            EXPECT_EQ(placement.height, c.height);
        }
        video_running.store(0);
        interrupt_video_session();
        EXPECT_TRUE(thread_ends());
        release_thread(thread);
        thread = nullptr;
        phone_owner = std::make_unique<PhoneStandin>();
    }
    reset_preview_surface();
}

TEST_F(VideoSession, HeaderSplitOverReceivesAndCloseWhileStreamingEndSilently)
{
    start_client_session();
    std::vector<uint8_t> stream = stream_header_bytes(320, 240, STREAM_RAW_NV21);
    std::vector<uint8_t> body = raw_bytes(VIDEO_CHUNK_BYTES * 3 + 100);  // a partial chunk at the end
    stream.insert(stream.end(), body.begin(), body.end());
    phone_ref().send(stream, 1, true);  // one byte per send: every receive sees a piece
    ASSERT_TRUE(thread_ends(20000));
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(state->src_width, 320);
    EXPECT_EQ(state->src_height, 240);
}

TEST_F(VideoSession, CommandWaitingBeforeTheHeaderIsDroppedAndLaterOnesGoBetweenChunks)
{
    start_client_session();
    ASSERT_TRUE(phone_ref().wait_received(23));
    video_running.store(1);
    pending_phone_command.store(CMD_ZOOM_IN);  // chosen before the header: must never be sent
    phone_ref().send_header(320, 240, STREAM_RAW_NV21);
    ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));

    EXPECT_EQ(queue_phone_command(CMD_AUTOFOCUS), 1);
    EXPECT_EQ(queue_phone_command(CMD_TOGGLE_FLASH), 0) << "one command waits at a time";
    phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES));
    ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
    // The command goes out after the chunk in hand; it waited, so only the next chunk carries it.
    phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES));
    ASSERT_TRUE(phone_ref().wait_received(23 + 16));
    phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES * 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(phone_ref().received_text(), "COMMAND /videre 320x240COMMAND /other 8");
}

TEST_F(VideoSession, CommandGoesOutOnceAfterTheChunkInProgress)
{
    start_client_session();
    ASSERT_TRUE(phone_ref().wait_received(23));
    header_accepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(queue_phone_command(CMD_ZOOM_OUT), 1);  // the thread waits for its first chunk now
    phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES));
    ASSERT_TRUE(phone_ref().wait_received(23 + 16));
    EXPECT_EQ(phone_ref().received_text(), "COMMAND /videre 320x240COMMAND /other 7");
    // The thread clears the command just after sending it, so the phone may see it first.
    EXPECT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
    phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES * 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(phone_ref().received_text(), "COMMAND /videre 320x240COMMAND /other 7") << "never sent twice";
}

TEST_F(VideoSession, NoCommandIsQueuedForH263OrWithoutASession)
{
    EXPECT_EQ(queue_phone_command(CMD_ZOOM_IN), 0);
    video_running.store(1);
    state->stream_mode.store(STREAM_H263);
    EXPECT_EQ(queue_phone_command(CMD_ZOOM_IN), 0);
    state->stream_mode.store(STREAM_MJPEG);
    EXPECT_EQ(queue_phone_command(CMD_ZOOM_IN), 1);
    EXPECT_EQ(pending_phone_command.load(), CMD_ZOOM_IN);
}

TEST_F(VideoSession, StopWakesAThreadBlockedOnASilentPhone)
{
    start_client_session();
    ASSERT_TRUE(phone_ref().wait_received(23));
    header_accepted();
    // The phone sends nothing more: the thread waits in its receive until Stop shuts it down.
    video_running.store(0);
    interrupt_video_session();
    EXPECT_TRUE(thread_ends(2000));
    EXPECT_TRUE(recorder.messages().empty()) << "a stopped session reports no lost connection";
    EXPECT_TRUE(phone_ref().wait_peer_closed());
}

TEST_F(VideoSession, StopThatOnlyClearsTheFlagEndsASessionWhoseStreamGoesOn)
{
    start_client_session();
    ASSERT_TRUE(phone_ref().wait_received(23));
    header_accepted();
    // A command goes out only after a decoded chunk: its arrival shows that the stream is read.
    ASSERT_EQ(queue_phone_command(CMD_AUTOFOCUS), 1);
    phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES * 4));
    ASSERT_TRUE(phone_ref().wait_received(23 + 16));

    // The connection stays up and the phone goes on streaming: only the flag can end the session.
    video_running.store(0);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!thread_has_ended(thread) && std::chrono::steady_clock::now() < give_up) {
        phone_ref().send(raw_bytes(VIDEO_CHUNK_BYTES * 8));
        phone_ref().wait_sent();
    }
    EXPECT_TRUE(thread_ends(100)) << "the thread read on while the phone streamed";
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_TRUE(phone_ref().wait_peer_closed()) << "the teardown closed the connection";
}

TEST_F(VideoSession, StopBeforeTheThreadRunsIsNeverMissed)
{
    int port = phone_ref().listen();
    int socket = connect_to_phone("127.0.0.1", port);
    ASSERT_TRUE(phone_ref().accept());
    thread = start_video_thread(socket);
    video_running.store(0);
    interrupt_video_session();
    EXPECT_TRUE(thread_ends(2000));
}

TEST_F(VideoSession, ServerMethodWithoutAPhoneEndsAtOnce)
{
    set_method_setting(METHOD_WIFI_SERVER);
    thread = start_video_thread(-1);
    ASSERT_NE(thread, nullptr);
    video_running.store(0);
    EXPECT_TRUE(thread_ends(2000));
}
