// The TCP and Bluetooth accept loops on loopback, called as the video thread calls them. Where the
// machine has no Bluetooth, TCP sockets on loopback stand in for the RFCOMM ones, so that every step
// of the Bluetooth server after creating its socket runs, with its announcement to a stand-in
// bluetoothd on a private bus. Answers that loopback never gives (an accept that reports a connection
// ended in the queue or hands on the listener's mode, a failing mode switch) come from a replaced
// accept and switch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "link/link_sockets.h"
#include "link/phone_servers.h"
#include "pipeline/chunk_decoding.h"
#include "pipeline/session_settings.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/bluetooth.h"
#include "platform/sleep.h"
#include "platform/thread.h"
#include "tests/support/descriptors.h"
#include "tests/support/bluez_standin.h"
#include "tests/support/media_encoder.h"
#include "tests/support/phone_standin.h"
#include "tests/support/sdp_xml_record.h"
#include "tests/support/stream_fixture.h"

namespace {

// What the accept loops asked to sleep, as the sleep observer tells it.
std::atomic<int> sleeps{0};
std::atomic<int> sleeps_not_of_the_poll{0};
void count_sleep(int ms)
{
    sleeps.fetch_add(1);
    if (ms != 50)
        sleeps_not_of_the_poll.fetch_add(1);
}

// A TCP socket of the test's own; listening on an ephemeral loopback port when asked.
int test_socket(bool listening, bool reuse = false)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

sockaddr_in local_address(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

int local_port(int fd)
{
    return ntohs(local_address(fd).sin_port);
}

// A port that nothing uses at the moment.
int free_port()
{
    int fd = test_socket(true);
    int port = local_port(fd);
    close(fd);
    return port;
}

bool non_blocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

class PhoneServers : public StreamFixture {
protected:
    void TearDown() override
    {
        video_running.store(0);
        if (waiting.valid())
            waiting.wait();
        StreamFixture::TearDown();
    }

    // Runs accept_tcp_phone on a thread of its own, as the video thread would.
    void wait_in_background(int port)
    {
        waiting = std::async(std::launch::async, [port] { return accept_tcp_phone(port, video_running); });
    }

    // The field is set as soon as the socket exists; the set-up is done when it is non-blocking.
    static bool set_up_done(const std::atomic<int>& field)
    {
        int listening = field.load();
        return listening != -1 && non_blocking(listening);
    }

    int opened_port()
    {
        EXPECT_TRUE(eventually([] { return set_up_done(link_sockets->tcp_listen); }));
        return local_port(link_sockets->tcp_listen.load());
    }

    std::future<int> waiting;
};

}  // namespace

TEST_F(PhoneServers, PhoneThatConnectsWhileTheLoopWaitsIsAcceptedAsABlockingSocket)
{
    video_running.store(1);
    wait_in_background(0);
    int port = opened_port();
    int listening = link_sockets->tcp_listen.load();
    EXPECT_TRUE(non_blocking(listening));
    EXPECT_EQ(local_address(listening).sin_addr.s_addr, htonl(INADDR_ANY)) << "every local interface";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // a few empty polls first

    PhoneStandin phone;
    ASSERT_TRUE(phone.connect(port));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    int connection = waiting.get();
    ASSERT_NE(connection, -1);
    EXPECT_FALSE(non_blocking(connection)) << "a receive must wait for the phone";
    phone.send({1, 2, 3});
    uint8_t got[3] = {};
    EXPECT_EQ(transfer_exact(connection, got, 3, TRANSFER_RECEIVE), 1);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(link_sockets->tcp_listen.load(), listening) << "the session's end closes it, not the loop";
    EXPECT_TRUE(recorder.messages().empty());
    close_phone_socket(connection);
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1);
}

TEST_F(PhoneServers, FlagClearOnEntryStillOpensTheServerOnTheLowSixteenBitsOfThePort)
{
    int port = free_port();
    struct Case {
        int argument;
        int listens_on;  // 0: any port the system chose
    };
    for (const Case& c : {Case{65536 + port, port}, Case{port, port}, Case{0, 0}}) {
        SCOPED_TRACE(c.argument);
        video_running.store(0);
        EXPECT_EQ(accept_tcp_phone(c.argument, video_running), -1);
        int listening = link_sockets->tcp_listen.load();
        ASSERT_NE(listening, -1);
        if (c.listens_on)
            EXPECT_EQ(local_port(listening), c.listens_on);
        else
            EXPECT_NE(local_port(listening), 0);
        PhoneStandin phone;
        EXPECT_TRUE(phone.connect(local_port(listening), 1000)) << "listening, though nobody accepts";
        close_phone_socket(-1);
        EXPECT_EQ(link_sockets->tcp_listen.load(), -1);
    }
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(PhoneServers, AnOpenListeningSocketServesTheWaitWhateverPortItWasOpenedOn)
{
    EXPECT_EQ(accept_tcp_phone(0, video_running), -1);  // flag clear: opened only
    int listening = link_sockets->tcp_listen.load();
    int port = local_port(listening);
    video_running.store(1);
    wait_in_background(port == 65535 ? 1 : port + 1);
    PhoneStandin phone;
    ASSERT_TRUE(phone.connect(port));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    int connection = waiting.get();
    EXPECT_NE(connection, -1);
    EXPECT_EQ(link_sockets->tcp_listen.load(), listening) << "no new socket, no new bind";
    close_phone_socket(connection);
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(PhoneServers, PortThatAnotherSocketListensOnCannotBeBound)
{
    // The address-reuse option of the server must not let it share a port that is listened on,
    // whether or not the other socket set the option too.
    for (bool other_reuses : {false, true}) {
        SCOPED_TRACE(other_reuses);
        int other = test_socket(true, other_reuses);
        ASSERT_NE(other, -1);
        video_running.store(1);
        int before = open_descriptors();
        EXPECT_EQ(accept_tcp_phone(local_port(other), video_running), -1);
        EXPECT_EQ(link_sockets->tcp_listen.load(), -1);
        EXPECT_EQ(open_descriptors(), before) << "the failed set-up closes its socket";
        EXPECT_EQ(recorder.messages(),
                  (std::vector<RecordedMessage>{{std::strerror(EADDRINUSE), "Could not bind to socket", 0x30}}));
        close(other);
        recorder.clear();
    }
}

TEST_F(PhoneServers, StopWhileWaitingReturnsWithoutAMessage)
{
    sleeps.store(0);
    sleeps_not_of_the_poll.store(0);
    set_sleep_observer(count_sleep);
    video_running.store(1);
    wait_in_background(0);
    opened_port();
    EXPECT_TRUE(eventually([] { return sleeps.load() >= 2; })) << "the loop polls with a pause";
    video_running.store(0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    set_sleep_observer(nullptr);
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_EQ(sleeps_not_of_the_poll.load(), 0) << "every pause is the 50 ms poll";
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_NE(link_sockets->tcp_listen.load(), -1) << "left to the session's end";
}

TEST_F(PhoneServers, AcceptFailureIsReportedAndLeavesTheListeningSocketOpen)
{
    // A socket that does not listen makes accept fail with an error other than would-block.
    struct Case {
        std::atomic<int>* field;
        int (*wait)();
    };
    for (const Case& c : {Case{&link_sockets->tcp_listen, [] { return accept_tcp_phone(0, video_running); }},
                          Case{&link_sockets->bt_listen, [] { return accept_bluetooth_phone(video_running); }}}) {
        int not_listening = test_socket(false);
        c.field->store(not_listening);
        video_running.store(1);
        EXPECT_EQ(c.wait(), -1);
        EXPECT_EQ(recorder.messages(),
                  (std::vector<RecordedMessage>{{std::strerror(EINVAL), "Accept Failed", 0x30}}));
        EXPECT_EQ(c.field->load(), not_listening);
        recorder.clear();
    }
}

TEST_F(PhoneServers, OpenBluetoothListeningSocketIsReusedWithoutANewSetUp)
{
    // Any listening stream socket stands in for the RFCOMM one here: once bt_listen is open, a wait
    // only accepts on it, so no radio is needed and no set-up step may run.
    int listening = test_socket(true);
    fcntl(listening, F_SETFL, O_NONBLOCK);
    link_sockets->bt_listen.store(listening);
    for (int session = 0; session < 2; session++) {
        SCOPED_TRACE(session);
        video_running.store(1);
        auto bluetooth_wait = std::async(std::launch::async, [] { return accept_bluetooth_phone(video_running); });
        PhoneStandin phone;
        ASSERT_TRUE(phone.connect(local_port(listening)));
        ASSERT_EQ(bluetooth_wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        int connection = bluetooth_wait.get();
        ASSERT_NE(connection, -1);
        EXPECT_FALSE(non_blocking(connection));
        close_phone_socket(connection);  // the end of the session
        EXPECT_EQ(link_sockets->bt_listen.load(), listening) << "kept until exit";
    }
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(PhoneServers, WithoutBluetoothTheRefusedStepIsReportedAndTheNextWaitTriesAgain)
{
    int probe = socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
    if (probe != -1) {
        close(probe);
        GTEST_SKIP() << "this machine has a Bluetooth stack";
    }
    std::string reason = std::strerror(errno);

    video_running.store(0);
    EXPECT_EQ(accept_bluetooth_phone(video_running), -1);
    EXPECT_TRUE(recorder.messages().empty()) << "a session that is no longer wanted ends silently";

    video_running.store(1);
    for (int attempt = 0; attempt < 2; attempt++) {
        EXPECT_EQ(accept_bluetooth_phone(video_running), -1);
        EXPECT_EQ(link_sockets->bt_listen.load(), -1);
    }
    RecordedMessage refused{reason, "Could not create bluetooth socket", 0x30};
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{refused, refused}));
}

namespace {

// The RFCOMM calls as a machine without a radio stands them in: a TCP socket on loopback with a
// fixed channel, or the step that the test makes fail, with the system's error of that step.
enum StandinFault { FAULT_NONE, FAULT_CREATE, FAULT_BIND, FAULT_LISTEN, FAULT_ACCESS };
constexpr int STANDIN_CHANNEL = 11;
std::atomic<int> standin_fault{FAULT_NONE};

int standin_open()
{
    if (standin_fault.load() == FAULT_CREATE) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A datagram socket binds but cannot listen.
    int type = standin_fault.load() == FAULT_LISTEN ? SOCK_DGRAM : SOCK_STREAM;
    return socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

int standin_bind(int fd)
{
    if (standin_fault.load() == FAULT_BIND) {
        errno = EADDRNOTAVAIL;
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
}

int standin_channel(int, int* channel)
{
    if (standin_fault.load() == FAULT_ACCESS) {
        errno = ENOTCONN;
        return 0;
    }
    *channel = STANDIN_CHANNEL;
    return 1;
}

const RfcommCalls standin_calls{standin_open, standin_bind, standin_channel};

// The servers' accept and mode switch as other platforms may answer: an accept that first reports
// connections that ended in the queue, or whose socket takes over the listener's non-blocking mode;
// a switch of the listener to non-blocking mode that fails.
std::atomic<int> accept_calls{0};
std::atomic<int> ended_in_queue{0};  // how many accepts answer with ended_error first
std::atomic<int> ended_error{0};
std::atomic<bool> accept_hands_on_mode{false};
std::atomic<int> listener_switch_failures{0};

int seam_accept(int listening)
{
    accept_calls.fetch_add(1);
    if (ended_in_queue.fetch_sub(1) > 0) {
        errno = ended_error.load();
        return -1;
    }
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | (accept_hands_on_mode.load() ? SOCK_NONBLOCK : 0));
}

int seam_switch(int fd, int non_blocking)
{
    if (non_blocking && listener_switch_failures.fetch_sub(1) > 0) {
        errno = ENOTTY;
        return 0;
    }
    return ioctl(fd, FIONBIO, &non_blocking) == 0 ? 1 : 0;
}

const ServerSocketCalls seam_calls{seam_accept, seam_switch};

int registered_channel(const ProfileRegistration& registration)
{
    sdp_record_t* record = sdp_record_from_xml(registration.record);
    if (!record)
        return -1;
    sdp_list_t* protocols = nullptr;
    int channel = sdp_get_access_protos(record, &protocols) == 0 ? sdp_get_proto_port(protocols, RFCOMM_UUID) : -1;
    for (sdp_list_t* stack = protocols; stack; stack = stack->next)
        sdp_list_free(static_cast<sdp_list_t*>(stack->data), nullptr);
    sdp_list_free(protocols, nullptr);
    sdp_record_free(record);
    return channel;
}

class BluetoothServer : public PhoneServers {
protected:
    void SetUp() override
    {
        PhoneServers::SetUp();
        point_system_bus_nowhere();
        // A connection kept from an earlier test's bus is found closed and dropped by a failing
        // announcement, so that descriptors are counted from a state without one.
        char reason[64];
        announce_serial_port_service(1, "", "", nullptr, reason, sizeof reason);
        standin_fault.store(FAULT_NONE);
        set_rfcomm_calls(&standin_calls);
        sleeps.store(0);
        sleeps_not_of_the_poll.store(0);
        accept_calls.store(0);
        ended_in_queue.store(0);
        accept_hands_on_mode.store(false);
        listener_switch_failures.store(0);
    }

    void TearDown() override
    {
        video_running.store(0);
        if (thread) {
            interrupt_video_session();
            EXPECT_EQ(wait_thread(thread, 5000), 1);
            release_thread(thread);
        }
        if (bluetooth_wait.valid())
            bluetooth_wait.wait();
        set_sleep_observer(nullptr);
        set_rfcomm_calls(nullptr);
        set_server_socket_calls(nullptr);
        PhoneServers::TearDown();
        point_system_bus_nowhere();
    }

    void wait_for_bluetooth_phone()
    {
        bluetooth_wait = std::async(std::launch::async, [] { return accept_bluetooth_phone(video_running); });
    }

    // The wait of either twin, as the video thread calls it.
    static int wait_on(bool bluetooth)
    {
        return bluetooth ? accept_bluetooth_phone(video_running) : accept_tcp_phone(0, video_running);
    }

    // Opens the twin's server without waiting (the flag clear), connects the phone to it and sets the
    // flag: the next wait finds the phone queued.
    void queue_phone(bool bluetooth, PhoneStandin* phone)
    {
        video_running.store(0);
        EXPECT_EQ(wait_on(bluetooth), -1);
        std::atomic<int>& field = bluetooth ? link_sockets->bt_listen : link_sockets->tcp_listen;
        ASSERT_TRUE(set_up_done(field));
        ASSERT_TRUE(phone->connect(local_port(field.load())));
        video_running.store(1);
    }

    // The wait must end on its own; a listener left blocking is woken here, so that the test fails
    // rather than hangs.
    int wait_ends()
    {
        if (bluetooth_wait.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not end";
            int listening = link_sockets->bt_listen.load();
            if (listening != -1)
                shutdown(listening, SHUT_RDWR);
        }
        return bluetooth_wait.get();
    }

    BluezStandin daemon;
    std::future<int> bluetooth_wait;
    ThreadHandle* thread = nullptr;
};

}  // namespace

TEST_F(BluetoothServer, SessionAnnouncesItsChannelAndStreamsMjpegIntoTheVideoMemoryEvenAfterTheBusWentAway)
{
    ASSERT_TRUE(daemon.start());
    set_method_setting(METHOD_BLUETOOTH_SERVER);
    set_output_size_setting(320, 240);
    std::vector<uint8_t> stream =
        join_images(encode_jpeg_images(640, 480, 8, AV_PIX_FMT_YUVJ420P, 4, SceneOptions{5}));
    std::vector<BgrPicture> pictures = reference_decode(AV_CODEC_ID_MJPEG, stream, 320, 240);
    ASSERT_FALSE(pictures.empty());
    // Bytes with no image push the last images past the decode threshold; whole chunks in all.
    stream.resize(stream.size() + 640 * 480 * 3 / 8 + 2 * VIDEO_CHUNK_BYTES, 0);
    stream.resize((stream.size() + VIDEO_CHUNK_BYTES - 1) / VIDEO_CHUNK_BYTES * VIDEO_CHUNK_BYTES, 0);
    std::vector<uint8_t> expected = rows_reversed(pictures.back());

    thread = start_video_thread(-1);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(daemon.wait_registrations(1));
    ProfileRegistration registration = daemon.registrations()[0];
    EXPECT_TRUE(registration.record_readable) << registration.record;
    EXPECT_EQ(registered_channel(registration), STANDIN_CHANNEL);
    EXPECT_EQ(registration.uuid, SERIAL_PORT_PROFILE_UUID);
    ASSERT_TRUE(eventually([] { return set_up_done(link_sockets->bt_listen); }));
    int listening = link_sockets->bt_listen.load();

    PhoneStandin phone;
    ASSERT_TRUE(phone.connect(local_port(listening)));
    pending_phone_command.store(-1);
    phone.send(stream_header_bytes(640, 480, STREAM_MJPEG));
    ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; })) << "header accepted";
    daemon.stop_bus();  // the record goes with bluetoothd; the session has the socket
    set_sleep_observer(count_sleep);
    phone.send(stream, 1500);
    ASSERT_TRUE(phone.wait_sent());
    phone.close();
    // Back in the accept loop once the stream has been read to its end.
    ASSERT_TRUE(eventually([] { return sleeps.load() > 0; }, 10000));
    EXPECT_LE(max_byte_difference(video_region.data(), expected.data(), expected.size()), 2);

    // The restart waits on the same channel, with no new set-up.
    PhoneStandin second;
    ASSERT_TRUE(second.connect(local_port(listening)));
    pending_phone_command.store(-1);
    second.send(stream_header_bytes(320, 240, STREAM_MJPEG));
    ASSERT_TRUE(eventually([] { return pending_phone_command.load() == 0; }));
    EXPECT_EQ(link_sockets->bt_listen.load(), listening);
    EXPECT_EQ(daemon.registrations().size(), 1u);
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(BluetoothServer, EachFailedStepIsReportedUnderItsCaptionClosesItsSocketAndIsTriedAgain)
{
    struct Case {
        const char* name;
        StandinFault fault;
        bool bus, manager;
        ProfileAnswer answer;
        std::string text;
        const char* caption;
    };
    const Case cases[] = {
        {"create", FAULT_CREATE, true, true, PROFILE_ACCEPT, std::strerror(EAFNOSUPPORT),
         "Could not create bluetooth socket"},
        {"bind", FAULT_BIND, true, true, PROFILE_ACCEPT, std::strerror(EADDRNOTAVAIL),
         "Could not bind to bluetooth socket"},
        {"listen", FAULT_LISTEN, true, true, PROFILE_ACCEPT, std::strerror(EOPNOTSUPP),
         "Could not listen on bluetooth socket"},
        {"read the channel", FAULT_ACCESS, true, true, PROFILE_ACCEPT, std::strerror(ENOTCONN),
         "Could not access bluetooth socket"},
        {"no system bus", FAULT_NONE, false, false, PROFILE_ACCEPT, std::strerror(ENOENT),
         "Could not set service on bluetooth socket"},
        {"no bluetoothd on the bus", FAULT_NONE, true, false, PROFILE_ACCEPT,
         "The name org.bluez was not provided by any .service files", "Could not set service on bluetooth socket"},
        {"registration refused", FAULT_NONE, true, true, PROFILE_REFUSE, PROFILE_REFUSAL_TEXT,
         "Could not set service on bluetooth socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BluezStandin bus;
        if (c.bus) {
            ASSERT_TRUE(bus.start(c.manager));
        }
        bus.set_answer(c.answer);
        standin_fault.store(c.fault);
        video_running.store(1);
        for (int attempt = 0; attempt < 2; attempt++) {
            int before = open_descriptors();
            EXPECT_EQ(accept_bluetooth_phone(video_running), -1);
            EXPECT_EQ(link_sockets->bt_listen.load(), -1);
            EXPECT_EQ(open_descriptors(), before) << "nothing is left open";
        }
        RecordedMessage failed{c.text, c.caption, 0x30};
        EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{failed, failed})) << "tried again";
        if (c.fault != FAULT_NONE) {
            EXPECT_TRUE(bus.registrations().empty()) << "the channel is announced only once it is known";
        }
        recorder.clear();
    }
}

TEST_F(BluetoothServer, WaitPollsEvery50MsOnANonBlockingListenerAndStopEndsItSilently)
{
    ASSERT_TRUE(daemon.start());
    set_sleep_observer(count_sleep);
    video_running.store(1);
    wait_for_bluetooth_phone();
    ASSERT_TRUE(daemon.wait_registrations(1));
    EXPECT_TRUE(eventually([] { return set_up_done(link_sockets->bt_listen); })) << "a non-blocking listener";
    int listening = link_sockets->bt_listen.load();
    EXPECT_TRUE(eventually([] { return sleeps.load() >= 2; })) << "the loop polls with a pause";
    video_running.store(0);
    EXPECT_EQ(wait_ends(), -1);
    EXPECT_EQ(sleeps_not_of_the_poll.load(), 0) << "every pause is the 50 ms poll";
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(link_sockets->bt_listen.load(), listening) << "kept for the next session";
}

TEST_F(BluetoothServer, StopWhileTheDaemonKeepsTheRegistrationWaitingEndsItSilently)
{
    ASSERT_TRUE(daemon.start());
    daemon.set_answer(PROFILE_SILENT);
    video_running.store(1);
    int before = open_descriptors();
    wait_for_bluetooth_phone();
    ASSERT_TRUE(daemon.wait_registrations(1));
    video_running.store(0);
    EXPECT_EQ(wait_ends(), -1);
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(link_sockets->bt_listen.load(), -1) << "the set-up did not complete";
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(BluetoothServer, ConnectionThatEndedBeforeItWasAcceptedKeepsTheLoopPollingForTheNextPhone)
{
    ASSERT_TRUE(daemon.start());
    set_server_socket_calls(&seam_calls);
    set_sleep_observer(count_sleep);
    struct Case {
        const char* name;
        bool bluetooth;
        int error;
    };
    for (const Case& c : {Case{"TCP, aborted", false, ECONNABORTED}, Case{"TCP, protocol error", false, EPROTO},
                          Case{"Bluetooth, aborted", true, ECONNABORTED},
                          Case{"Bluetooth, protocol error", true, EPROTO}}) {
        SCOPED_TRACE(c.name);
        PhoneStandin phone;
        queue_phone(c.bluetooth, &phone);
        accept_calls.store(0);
        sleeps.store(0);
        ended_error.store(c.error);
        ended_in_queue.store(2);
        int connection = wait_on(c.bluetooth);
        EXPECT_TRUE(recorder.messages().empty()) << "no Accept Failed";
        EXPECT_EQ(accept_calls.load(), 3) << "asked again after each ended connection";
        EXPECT_EQ(sleeps.load(), 2) << "with the poll's pause in between";
        EXPECT_NE(connection, -1);
        if (connection != -1) {
            phone.send({7});
            uint8_t got = 0;
            EXPECT_EQ(transfer_exact(connection, &got, 1, TRANSFER_RECEIVE), 1);
            EXPECT_EQ(got, 7) << "the phone that came next";
        }
        close_phone_socket(connection);
        recorder.clear();
    }
    EXPECT_EQ(sleeps_not_of_the_poll.load(), 0);
}

TEST_F(BluetoothServer, AcceptedPhoneSocketIsBlockingWhateverModeAcceptHandsOn)
{
    ASSERT_TRUE(daemon.start());
    accept_hands_on_mode.store(true);
    set_server_socket_calls(&seam_calls);
    for (bool bluetooth : {false, true}) {
        SCOPED_TRACE(bluetooth ? "Bluetooth" : "TCP");
        PhoneStandin phone;
        queue_phone(bluetooth, &phone);
        int connection = wait_on(bluetooth);
        ASSERT_NE(connection, -1);
        EXPECT_FALSE(non_blocking(connection)) << "a receive must wait for the phone";
        close_phone_socket(connection);
    }
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(BluetoothServer, SetUpThatFailsAfterItsAnnouncementWithdrawsItSoTheNextSetUpAnnouncesAgain)
{
    // bluetoothd refuses our UUID while a registration of it stands.
    ASSERT_TRUE(daemon.start());
    listener_switch_failures.store(1);
    set_server_socket_calls(&seam_calls);
    video_running.store(1);
    int before = open_descriptors();
    EXPECT_EQ(accept_bluetooth_phone(video_running), -1);
    EXPECT_EQ(link_sockets->bt_listen.load(), -1);
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{std::strerror(ENOTTY), "ioCtlSocket failed", 0x30}}));
    ASSERT_EQ(daemon.registrations().size(), 1u);
    EXPECT_TRUE(daemon.registrations()[0].unregistered) << "withdrawn, not left standing";
    EXPECT_EQ(open_descriptors(), before) << "nothing is left open, the bus connection included";
    recorder.clear();

    wait_for_bluetooth_phone();
    ASSERT_TRUE(daemon.wait_registrations(2));
    ProfileRegistration again = daemon.registrations()[1];
    EXPECT_EQ(again.refusal, "");
    EXPECT_TRUE(again.record_readable);
    EXPECT_EQ(registered_channel(again), STANDIN_CHANNEL);
    ASSERT_TRUE(eventually([] { return set_up_done(link_sockets->bt_listen); }));
    PhoneStandin phone;
    ASSERT_TRUE(phone.connect(local_port(link_sockets->bt_listen.load())));
    int connection = wait_ends();
    EXPECT_NE(connection, -1);
    close_phone_socket(connection);
    EXPECT_EQ(daemon.standing(), 1u);
    EXPECT_TRUE(recorder.messages().empty());
}
