// Client connection, exact transfers and the end of a session's connection on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "link/link_sockets.h"
#include "platform/system_error.h"
#include "tests/support/descriptors.h"
#include "tests/support/message_recorder.h"
#include "tests/support/phone_standin.h"

namespace {

// Every failed connection must show exactly this text.
const char* const connect_failed =
    "Connect failed, please try again.\nCheck IP and Port.\nCheck network connection.\n"
    "For USB Connections you must have device drivers installed.";

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Each test gets a fresh global LinkSockets, which is deleted afterwards; the recorder keeps every
// message shown meanwhile.
struct LinkSocketsTest : ::testing::Test {
    void SetUp() override { link_sockets = new LinkSockets; }
    void TearDown() override
    {
        delete link_sockets;
        link_sockets = nullptr;
    }
    MessageRecorder recorder;
};

}  // namespace

TEST_F(LinkSocketsTest, ConnectionThatFailsShowsTheConnectMessageOnceAndKeepsNoSocket)
{
    struct Case {
        const char* address;
        int port;
    };
    // Nothing listens on this port, so the first case is refused.
    int port = free_loopback_port();
    // The three cases are a refusal, a name that does not resolve, and an address that is not
    // valid.
    for (const Case& c : {Case{"127.0.0.1", port}, Case{"no.such.host", port}, Case{"127.0.0.300", port}}) {
        SCOPED_TRACE(c.address);
        recorder.clear();
        int descriptors = open_descriptors();
        EXPECT_EQ(connect_to_phone(c.address, c.port), -1);
        EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{connect_failed, "Error", 0x30}}));
        // Comparing the count of open descriptors before and after shows that no socket leaks.
        EXPECT_EQ(open_descriptors(), descriptors) << "the failed attempt's socket is closed";
    }
}

TEST_F(LinkSocketsTest, SocketThatCannotBeMadeShowsTheSystemText)
{
    int port = free_loopback_port();
    // A limit at the lowest free descriptor leaves none to take, so the socket itself can't be made.
    int socket = 0;
    {
        DescriptorLimit limit(0);
        ASSERT_TRUE(limit.ok());
        socket = connect_to_phone("127.0.0.1", port);
    }

    EXPECT_EQ(socket, -1);
    // Here the system's own text is shown in place of the connect message.
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{std::strerror(EMFILE), "Error", 0x30}}));
}

TEST_F(LinkSocketsTest, ConnectUsesTheLow16BitsOfThePort)
{
    PhoneStandin phone;
    int port = phone.listen();
    // Only the low 16 bits of the port are used, so port + 65536 reaches the same listener.
    int socket = connect_to_phone("127.0.0.1", port + 65536);
    ASSERT_NE(socket, -1);
    EXPECT_TRUE(phone.accept());
    EXPECT_TRUE(recorder.messages().empty());
    close(socket);
}

TEST_F(LinkSocketsTest, TransferAssemblesPiecesAndFailsOnAClose)
{
    PhoneStandin phone;
    int socket = connect_to_phone("127.0.0.1", phone.listen());
    ASSERT_TRUE(phone.accept());

    uint8_t nothing = 0;
    // Returning 1 on descriptor -1 shows that counts of zero or below make no call at all.
    EXPECT_EQ(transfer_exact(-1, &nothing, 0, TRANSFER_RECEIVE), 1) << "no system call for a count of 0";
    EXPECT_EQ(transfer_exact(-1, &nothing, -5, TRANSFER_SEND), 1);

    std::vector<uint8_t> piece(32);
    for (int i = 0; i < 32; i++)
        piece[i] = static_cast<uint8_t>(i);
    // The two pieces arrive 20 ms apart, so the receive of 32 must gather more than one read.
    phone.send(std::vector<uint8_t>(piece.begin(), piece.begin() + 20));
    ASSERT_TRUE(phone.wait_sent());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phone.send(std::vector<uint8_t>(piece.begin() + 20, piece.end()));
    uint8_t got[32] = {};
    EXPECT_EQ(transfer_exact(socket, got, 32, TRANSFER_RECEIVE), 1);
    EXPECT_EQ(std::memcmp(got, piece.data(), 32), 0);

    // Only three bytes come before the stream ends, so a receive of 8 returns 0.
    phone.send({1, 2, 3}, 0, true);
    uint8_t partial[8] = {};
    EXPECT_EQ(transfer_exact(socket, partial, 8, TRANSFER_RECEIVE), 0);
    EXPECT_EQ(partial[0], 1);
    EXPECT_EQ(partial[2], 3) << "what arrived stays in the buffer";
    close(socket);
}

TEST_F(LinkSocketsTest, SendToAVanishedPeerFailsWithoutEndingTheProgram)
{
    PhoneStandin phone;
    int socket = connect_to_phone("127.0.0.1", phone.listen());
    ASSERT_TRUE(phone.accept());
    phone.close();
    std::vector<uint8_t> bytes(1 << 16);
    int result = 1;
    // The first sends can still succeed into the socket buffer, so up to 50 sends of 64 KiB are
    // tried. If SIGPIPE kept its default action, the test process would end here.
    for (int i = 0; i < 50 && result == 1; i++)
        result = transfer_exact(socket, bytes.data(), static_cast<int>(bytes.size()), TRANSFER_SEND);
    EXPECT_EQ(result, 0);
    close(socket);
}

TEST_F(LinkSocketsTest, CloseTakesTheListeningSocketExactlyOnce)
{
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    link_sockets->tcp_listen.store(listening);
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    // Closing a connection also takes the TCP listening socket and leaves -1 in its place.
    close_phone_socket(connection);
    EXPECT_FALSE(is_open(connection));
    EXPECT_FALSE(is_open(listening));
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1);

    int again = socket(AF_INET, SOCK_STREAM, 0);
    link_sockets->tcp_listen.store(again);
    close_phone_socket(-1);  // a server session that ended without a phone
    EXPECT_FALSE(is_open(again));
    EXPECT_EQ(link_sockets->tcp_listen.load(), -1);

    // An inet socket stands in for the Bluetooth one, since only the descriptor matters.
    int bluetooth_stand_in = socket(AF_INET, SOCK_STREAM, 0);
    link_sockets->bt_listen.store(bluetooth_stand_in);
    close_phone_socket(-1);
    EXPECT_TRUE(is_open(bluetooth_stand_in)) << "the Bluetooth listening socket lives until exit";
}

TEST_F(LinkSocketsTest, TwoThreadsEndingAtOnceCloseTheListeningSocketOnce)
{
    // Both session threads start together; a third thread takes the number of the listening socket
    // as soon as it is free. Were the socket closed twice, the second close would take that thread's
    // descriptor (and the thread sanitizer sees the two closes race).
    for (int round = 0; round < 500; round++) {
        int listening = socket(AF_INET, SOCK_STREAM, 0);
        link_sockets->tcp_listen.store(listening);
        // The counter starts at 3, one for each thread. Each thread counts itself down and spins
        // until all three have arrived.
        std::atomic<int> starting{3};
        std::atomic<bool> closed{false};
        auto start_together = [&] {
            starting.fetch_sub(1);
            while (starting.load() > 0) {
            }
        };
        int reused = -1;
        std::thread reuser([&] {
            start_together();
            // Each earlier descriptor is closed before the next open, so each open takes the
            // lowest free number. The loop stops once it holds the listening socket's number or
            // the session threads are done.
            while (reused != listening && !closed.load()) {
                if (reused != -1)
                    close(reused);
                reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        });
        auto session_end = [&] {
            start_together();
            close_phone_socket(-1);
        };
        std::thread video(session_end);
        std::thread audio(session_end);
        video.join();
        audio.join();
        closed.store(true);
        reuser.join();
        ASSERT_EQ(link_sockets->tcp_listen.load(), -1);
        // Holding the number means the socket was closed before the open and not again after it.
        if (reused == listening) {
            ASSERT_TRUE(is_open(reused)) << "a descriptor opened after the close survives";
        } else {
            ASSERT_FALSE(is_open(listening));
        }
        if (reused != -1)
            close(reused);
    }
}

TEST_F(LinkSocketsTest, DestructionClosesWhatIsOpen)
{
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    int bt = socket(AF_INET, SOCK_STREAM, 0);
    link_sockets->tcp_listen.store(tcp);
    link_sockets->bt_listen.store(bt);
    // Deleting LinkSockets closes both listening sockets, whichever are open.
    delete link_sockets;
    link_sockets = nullptr;
    EXPECT_FALSE(is_open(tcp));
    EXPECT_FALSE(is_open(bt));
}

TEST(SystemErrorText, SamePointerPerThreadAndATextPerCall)
{
    errno = ECONNREFUSED;
    const char* first = system_error_text();
    std::string first_text = first;
    errno = EADDRINUSE;
    const char* second = system_error_text();
    // Both calls return the same buffer, which each call rewrites with the text for the current
    // errno.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_text, std::strerror(ECONNREFUSED));
    EXPECT_STREQ(second, std::strerror(EADDRINUSE));
    EXPECT_EQ(errno, EADDRINUSE) << "reading the text leaves the error in place";

    const char* other_thread = nullptr;
    std::thread([&] {
        errno = ENOENT;
        other_thread = system_error_text();
    }).join();
    // The other thread's call left this thread's buffer unchanged.
    EXPECT_NE(other_thread, first) << "each thread has its own buffer";
    EXPECT_STREQ(first, std::strerror(EADDRINUSE));
}
