// The TCP and Bluetooth accept loops on loopback, called as the video thread calls them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "link/link_sockets.h"
#include "link/phone_servers.h"
#include "tests/support/phone_standin.h"
#include "tests/support/stream_fixture.h"

namespace {

// The flag the accept loops poll; in the program it is the video session's running flag.
std::atomic<uint8_t> wanted{0};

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
        wanted.store(0);
        if (waiting.valid())
            waiting.wait();
        StreamFixture::TearDown();
    }

    // Runs accept_tcp_phone on a thread of its own, as the video thread would.
    void wait_in_background(int port)
    {
        waiting = std::async(std::launch::async, [port] { return accept_tcp_phone(port, wanted); });
    }

    int opened_port()
    {
        EXPECT_TRUE(eventually([] { return link_sockets->tcp_listen.load() != -1; }));
        return local_port(link_sockets->tcp_listen.load());
    }

    std::future<int> waiting;
};

}  // namespace

TEST_F(PhoneServers, PhoneThatConnectsWhileTheLoopWaitsIsAcceptedAsABlockingSocket)
{
    wanted.store(1);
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
        wanted.store(0);
        EXPECT_EQ(accept_tcp_phone(c.argument, wanted), -1);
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
    EXPECT_EQ(accept_tcp_phone(0, wanted), -1);  // flag clear: opened only
    int listening = link_sockets->tcp_listen.load();
    int port = local_port(listening);
    wanted.store(1);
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
        wanted.store(1);
        EXPECT_EQ(accept_tcp_phone(local_port(other), wanted), -1);
        EXPECT_EQ(link_sockets->tcp_listen.load(), -1);
        EXPECT_EQ(recorder.messages(),
                  (std::vector<RecordedMessage>{{std::strerror(EADDRINUSE), "Could not bind to socket", 0x30}}));
        close(other);
        recorder.clear();
    }
}

TEST_F(PhoneServers, StopWhileWaitingReturnsWithoutAMessage)
{
    wanted.store(1);
    wait_in_background(0);
    opened_port();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    wanted.store(0);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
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
    for (const Case& c : {Case{&link_sockets->tcp_listen, [] { return accept_tcp_phone(0, wanted); }},
                          Case{&link_sockets->bt_listen, [] { return accept_bluetooth_phone(wanted); }}}) {
        int not_listening = test_socket(false);
        c.field->store(not_listening);
        wanted.store(1);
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
        wanted.store(1);
        auto bluetooth_wait = std::async(std::launch::async, [] { return accept_bluetooth_phone(wanted); });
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

    wanted.store(0);
    EXPECT_EQ(accept_bluetooth_phone(wanted), -1);
    EXPECT_TRUE(recorder.messages().empty()) << "a session that is no longer wanted ends silently";

    wanted.store(1);
    for (int attempt = 0; attempt < 2; attempt++) {
        EXPECT_EQ(accept_bluetooth_phone(wanted), -1);
        EXPECT_EQ(link_sockets->bt_listen.load(), -1);
    }
    RecordedMessage refused{reason, "Could not create bluetooth socket", 0x30};
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{refused, refused}));
}
