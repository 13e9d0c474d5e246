// Stop brings every kind of session thread to its end within its bound: a phone that sends nothing,
// a message box open on the session thread, a wait for the phone, a Stop right after Connect, a
// session that already broke off. Real threads against the phone stand-in on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/session_settings.h"
#include "pipeline/session_stop.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/thread.h"
#include "tests/support/message_recorder.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

class StopStreaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_session_settings(SessionSettings{});
        video_running.store(0);
        audio_running.store(0);
        pending_phone_command.store(0);
        link_sockets = new LinkSockets;
        stream_state = new StreamState(video_region.data(), audio_region.data());
        ASSERT_EQ(init_media(), 1);
    }

    void TearDown() override
    {
        set_virtual_wait_time_for_test(0);
        stop_streaming();
        EXPECT_EQ(session_threads_left_running(), 0);
        for (auto& phone : phones)
            phone->close();
        delete stream_state;
        stream_state = nullptr;
        delete link_sockets;
        link_sockets = nullptr;
    }

    // A phone of the client methods with the client's connection to it, as Connect makes it.
    int connected_phone(PhoneStandin** phone_out = nullptr)
    {
        phones.push_back(std::make_unique<PhoneStandin>());
        PhoneStandin& phone = *phones.back();
        int port = phone.listen();
        EXPECT_NE(port, 0);
        int socket = connect_to_phone("127.0.0.1", port);
        EXPECT_NE(socket, -1);
        EXPECT_TRUE(phone.accept());
        if (phone_out)
            *phone_out = &phone;
        return socket;
    }

    // Stop ends every thread: both handles are released and none is left running past its bound.
    void expect_stop_ends_every_thread()
    {
        stop_streaming();
        EXPECT_EQ(video_thread_handle, nullptr);
        EXPECT_EQ(audio_thread_handle, nullptr);
        EXPECT_EQ(session_threads_left_running(), 0);
        EXPECT_EQ(video_running.load(), 0);
        EXPECT_EQ(audio_running.load(), 0);
    }

    std::vector<uint8_t> video_region = std::vector<uint8_t>(VIDEO_REGION_BYTES);
    std::vector<uint8_t> audio_region = std::vector<uint8_t>(AUDIO_REGION_BYTES);
    std::vector<std::unique_ptr<PhoneStandin>> phones;
    MessageRecorder recorder{true};
};

}  // namespace

TEST_F(StopStreaming, SilentPhoneBeforeTheHeaderAndWhileStreaming)
{
    for (bool header_sent : {false, true}) {
        SCOPED_TRACE(header_sent ? "while streaming" : "before the header");
        PhoneStandin* phone = nullptr;
        video_thread_handle = start_video_thread(connected_phone(&phone));
        ASSERT_NE(video_thread_handle, nullptr);
        ASSERT_TRUE(phone->wait_received(1));
        if (header_sent) {
            // The thread clears the pending command once the header is taken: it then waits for a
            // chunk that never comes.
            pending_phone_command.store(-1);
            phone->send_header(320, 240, STREAM_RAW_NV21);
            ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
        }
        expect_stop_ends_every_thread();
        EXPECT_TRUE(phone->wait_peer_closed());
        EXPECT_TRUE(recorder.messages().empty());
    }
}

TEST_F(StopStreaming, SilentPhonesOnVideoAndAudioAtOnce)
{
    PhoneStandin* video_phone = nullptr;
    PhoneStandin* audio_phone = nullptr;
    video_thread_handle = start_video_thread(connected_phone(&video_phone));
    audio_thread_handle = start_audio_thread(connected_phone(&audio_phone));
    ASSERT_NE(video_thread_handle, nullptr);
    ASSERT_NE(audio_thread_handle, nullptr);
    ASSERT_TRUE(video_phone->wait_received(1));
    expect_stop_ends_every_thread();
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(StopStreaming, MessageBoxOpenOnTheSessionThread)
{
    PhoneStandin* phone = nullptr;
    video_thread_handle = start_video_thread(connected_phone(&phone));
    ASSERT_NE(video_thread_handle, nullptr);
    ASSERT_TRUE(phone->wait_received(1));
    // The phone hangs up before its header: the thread shows its box, which the recorder keeps open.
    phone->close();
    ASSERT_TRUE(recorder.wait_count(1));
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Connection lost!\n"});
    EXPECT_FALSE(wait_thread(video_thread_handle, 100));

    expect_stop_ends_every_thread();
}

TEST_F(StopStreaming, WaitingForThePhoneAsServer)
{
    set_method_setting(METHOD_WIFI_SERVER, free_loopback_port());
    video_thread_handle = start_video_thread(-1);
    ASSERT_NE(video_thread_handle, nullptr);
    // Let the accept loop poll a few times before Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expect_stop_ends_every_thread();
}

TEST_F(StopStreaming, RightAfterConnect)
{
    struct Case {
        const char* name;
        bool server;
        bool audio;
    };
    for (const Case& c : {Case{"video client", false, false}, Case{"video server", true, false},
                          Case{"video and audio clients", false, true}}) {
        SCOPED_TRACE(c.name);
        if (c.server) {
            set_method_setting(METHOD_WIFI_SERVER, free_loopback_port());
            video_thread_handle = start_video_thread(-1);
        } else {
            set_method_setting(METHOD_WIFI_CLIENT);
            video_thread_handle = start_video_thread(connected_phone());
        }
        if (c.audio)
            audio_thread_handle = start_audio_thread(connected_phone());
        expect_stop_ends_every_thread();
    }
}

TEST_F(StopStreaming, SessionThatBrokeOffIsReleasedAtOnceAndSecondStopIsEmpty)
{
    PhoneStandin* phone = nullptr;
    video_thread_handle = start_video_thread(connected_phone(&phone));
    ASSERT_TRUE(phone->wait_received(1));
    pending_phone_command.store(-1);
    phone->send_header(320, 240, STREAM_RAW_NV21);
    ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
    phone->close();
    // The thread tears its session down by itself; its flag and handle stay until Stop.
    ASSERT_TRUE(wait_thread(video_thread_handle, 5000));
    EXPECT_EQ(video_running.load(), 1);
    EXPECT_NE(video_thread_handle, nullptr);

    expect_stop_ends_every_thread();
    expect_stop_ends_every_thread();
}

namespace {

std::atomic<bool> stuck_thread_may_end{false};

// A thread that heeds neither the flags, nor its connection, nor a dismissal.
int stuck_thread(void*)
{
    while (!stuck_thread_may_end.load())
        usleep(10000);
    return 1;
}

}  // namespace

TEST_F(StopStreaming, ThreadPastItsBoundIsLeftAndItsMemoryKept)
{
    stuck_thread_may_end.store(false);
    video_thread_handle = start_thread(stuck_thread, nullptr);
    ASSERT_NE(video_thread_handle, nullptr);
    // The waits are seen through in virtual time: the 10 s are counted, not spent.
    set_virtual_wait_time_for_test(1);
    int64_t stop_began_ms = thread_wait_clock_ms();
    stop_streaming();
    int64_t waited_ms = thread_wait_clock_ms() - stop_began_ms;
    set_virtual_wait_time_for_test(0);
    EXPECT_GE(waited_ms, 10000) << "the thread is waited for the full bound";
    EXPECT_LE(waited_ms, 10000 + 50) << "and Stop returns soon after it";
    EXPECT_EQ(video_thread_handle, nullptr);
    EXPECT_EQ(session_threads_left_running(), 1) << "then kept aside";

    // The teardown leaves what that thread might use.
    StreamState* state = stream_state;
    LinkSockets* sockets = link_sockets;
    SessionResources resources;
    resources.state = state;
    resources.sockets = sockets;
    release_session_resources(&resources);
    EXPECT_EQ(stream_state, state);
    EXPECT_EQ(link_sockets, sockets);
    EXPECT_EQ(resources.state, nullptr) << "handed over to be kept, not released";

    // Once it has ended by itself it is released at the next look.
    stuck_thread_may_end.store(true);
    EXPECT_TRUE(eventually([] { return session_threads_left_running() == 0; }));
}
