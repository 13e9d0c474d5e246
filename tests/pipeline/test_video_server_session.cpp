// The video thread in the server methods: it waits for the phone stand-in to connect to its server,
// streams, waits again after a dropped stream, and stops while it waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "link/link_sockets.h"
#include "pipeline/chunk_decoding.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/sleep.h"
#include "platform/thread.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

std::vector<uint8_t> chunk_bytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i * 13);
    return bytes;
}

// Holds the next thread that paces itself, once armed, until released. Armed while an H.263
// session waits for its first chunk, that is the display thread; and with it the video thread's
// teardown, which waits for the display thread to end.
std::atomic<bool> hold_armed{false};
std::atomic<bool> holding{false};
std::atomic<bool> hold_released{false};

void hold_next_pace(int)
{
    if (!hold_armed.exchange(false))
        return;
    holding.store(true);
    while (!hold_released.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class VideoServerSession : public StreamFixture {
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        set_method_setting(METHOD_WIFI_SERVER, free_loopback_port());
    }

    void TearDown() override
    {
        hold_released.store(true);
        video_running.store(0);
        interrupt_video_session();
        phones.clear();
        end_thread();
        set_sleep_observer(nullptr);
        StreamFixture::TearDown();
    }

    // The dialog starts the thread without a connection in the server methods.
    void start_server_session()
    {
        thread = start_video_thread(-1);
        ASSERT_NE(thread, nullptr);
    }

    PhoneStandin& new_phone()
    {
        phones.push_back(std::make_unique<PhoneStandin>());
        return *phones.back();
    }

    // Sends a header and waits until the thread has taken it: it clears the pending command then.
    void header_accepted(PhoneStandin& phone, int width, int height)
    {
        pending_phone_command.store(-1);
        phone.send_header(width, height, STREAM_RAW_NV21);
        ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
        EXPECT_EQ(state->src_width, width);
        EXPECT_EQ(state->src_height, height);
    }

    // A command goes out only after a decoded chunk, so its arrival shows that the stream is read.
    void streams(PhoneStandin& phone, int command)
    {
        size_t before = phone.received().size();
        ASSERT_EQ(queue_phone_command(command), 1);
        phone.send(chunk_bytes(VIDEO_CHUNK_BYTES * 2));
        ASSERT_TRUE(phone.wait_received(before + 16));
        EXPECT_EQ(phone.received_text().substr(before), "COMMAND /other " + std::to_string(command));
    }

    void end_thread()
    {
        if (!thread)
            return;
        EXPECT_EQ(wait_thread(thread, 5000), 1);
        release_thread(thread);
        thread = nullptr;
    }

    std::vector<std::unique_ptr<PhoneStandin>> phones;
    ThreadHandle* thread = nullptr;
};

}  // namespace

TEST_F(VideoServerSession, WaitsForThePhoneAndSendsNothingBeforeItsHeader)
{
    start_server_session();
    PhoneStandin& phone = new_phone();
    ASSERT_TRUE(phone.connect(session_settings().phone_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // accepted by now, reading the header
    EXPECT_TRUE(phone.received().empty());
    header_accepted(phone, 320, 240);
    EXPECT_TRUE(phone.received().empty()) << "no request in the server methods";
    streams(phone, CMD_AUTOFOCUS);
    EXPECT_EQ(phone.received_text(), "COMMAND /other 8");
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(VideoServerSession, DroppedStreamIsFollowedByAWaitOnAFreshListeningSocketOnTheSamePort)
{
    start_server_session();
    PhoneStandin& first = new_phone();
    ASSERT_TRUE(first.connect(session_settings().phone_port));
    header_accepted(first, 320, 240);
    streams(first, CMD_ZOOM_IN);

    // Queued on the listening socket of the first session: a fresh socket never accepts it.
    PhoneStandin& queued = new_phone();
    ASSERT_TRUE(queued.connect(session_settings().phone_port));
    first.send(chunk_bytes(VIDEO_CHUNK_BYTES + 100), 0, true);  // drops off in the middle of a chunk
    EXPECT_TRUE(queued.wait_peer_closed()) << "the old listening socket was closed";

    PhoneStandin& second = new_phone();
    ASSERT_TRUE(second.connect(session_settings().phone_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(second.received().empty());
    header_accepted(second, 176, 144);
    streams(second, CMD_ZOOM_OUT);
    EXPECT_TRUE(recorder.messages().empty()) << "a dropped stream is no failure in the server methods";
    EXPECT_FALSE(thread_has_ended(thread));
}

TEST_F(VideoServerSession, StopWhileWaitingEndsTheThreadSilently)
{
    start_server_session();
    ASSERT_TRUE(eventually([] { return link_sockets->tcp_listen.load() != -1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    video_running.store(0);
    interrupt_video_session();
    EXPECT_EQ(wait_thread(thread, 2000), 1);
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1) << "the session's end closes the listening socket";
}

TEST_F(VideoServerSession, StreamThatBreaksAfterStopIsNotFollowedByANewWait)
{
    start_server_session();
    PhoneStandin& phone = new_phone();
    ASSERT_TRUE(phone.connect(session_settings().phone_port));
    pending_phone_command.store(-1);
    phone.send_header(176, 144, STREAM_H263);
    ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
    holding.store(false);
    hold_released.store(false);
    hold_armed.store(true);
    set_sleep_observer(hold_next_pace);
    ASSERT_TRUE(eventually([] { return holding.load(); }));

    video_running.store(0);  // Stop, and then the phone drops the stream
    phone.close();
    // The broken stream has been judged once the teardown stops the display thread, which is held.
    ASSERT_TRUE(eventually([&] { return state->frame_out.load() == nullptr; }));
    // A Stop that gave up waiting, and a new Connect, set the flag again while this thread is still in
    // its teardown: only what the flag said when the stream broke may count.
    video_running.store(1);
    hold_released.store(true);
    EXPECT_EQ(wait_thread(thread, 2000), 1) << "the stopped session waits for the phone again";
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1);
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(VideoServerSession, NewSessionBindsThePortAtOnceAfterTheClientClosedItsConnection)
{
    // Stop shuts the connection down from this side first, which leaves it lingering on the server's
    // port; the next session must still bind there.
    start_server_session();
    PhoneStandin& first = new_phone();
    ASSERT_TRUE(first.connect(session_settings().phone_port));
    header_accepted(first, 320, 240);
    video_running.store(0);
    interrupt_video_session();
    end_thread();
    first.close();  // after the client's own close: the connection lingers on the port

    start_server_session();
    PhoneStandin& second = new_phone();
    ASSERT_TRUE(second.connect(session_settings().phone_port));
    header_accepted(second, 320, 240);
    streams(second, CMD_TOGGLE_FLASH);
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(VideoServerSession, PhoneThatHangsUpBeforeItsHeaderEndsTheThread)
{
    start_server_session();
    PhoneStandin& phone = new_phone();
    ASSERT_TRUE(phone.connect(session_settings().phone_port));
    phone.send({0x01, 0x40, 0x00}, 0, true);
    end_thread();
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{"Connection lost!\n", "Error", 0x30}}));
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1);
}

TEST_F(VideoServerSession, BluetoothSessionWithoutARadioEndsAfterItsMessageAndTheNextTriesAgain)
{
    int probe = socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
    if (probe != -1) {
        close(probe);
        GTEST_SKIP() << "this machine has a Bluetooth stack";
    }
    RecordedMessage refused{std::strerror(errno), "Could not create bluetooth socket", 0x30};
    set_method_setting(METHOD_BLUETOOTH_SERVER);
    for (int session = 0; session < 2; session++) {
        start_server_session();
        end_thread();
        EXPECT_EQ(link_sockets->bt_listen.load(), -1);
    }
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{refused, refused}));
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1) << "no TCP server in the Bluetooth method";
}
