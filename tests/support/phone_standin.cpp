/*
 * Plays the phone's end of a loopback TCP link; its socket comes either from listen plus accept or
 * from connect, and two threads then run on it. The reader thread appends everything received to
 * received_ and sets peer_closed_ on end of stream or error. The sender thread takes queued jobs
 * in order and writes each in pieces. Both share lock_ and one condition variable, which every
 * wait method watches. close shuts the socket down first, so both threads leave their blocking
 * calls before they are joined.
 */
#include "tests/support/phone_standin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Binding port 0 makes the kernel pick a port, which is read back and then released; it is free
// only at that moment. Returns 0 when either call fails.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

PhoneStandin::~PhoneStandin()
{
    close();
    if (listen_socket_ != -1)
        ::close(listen_socket_);
}

int PhoneStandin::listen(int port)
{
    listen_socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_socket_ == -1)
        return 0;
    int yes = 1;
    // Lets a fixed port be bound again while an earlier connection on it lingers in TIME_WAIT.
    setsockopt(listen_socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (bind(listen_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_socket_, 4) != 0)
        return 0;
    socklen_t length = sizeof address;
    // With port 0 the kernel chose the port, so it is read back here.
    getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool PhoneStandin::accept(int timeout_ms)
{
    return accept_from(*this, timeout_ms);
}

bool PhoneStandin::accept_from(PhoneStandin& listener, int timeout_ms)
{
    // Polling first keeps accept4 from blocking beyond timeout_ms.
    pollfd waiting{listener.listen_socket_, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) != 1)
        return false;
    // The connection is taken from the listener's socket but kept in this object, so one listener
    // can serve several standins.
    socket_ = ::accept4(listener.listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket_ == -1)
        return false;
    start_threads();
    return true;
}

bool PhoneStandin::connect(int port, int timeout_ms)
{
    // The client's server may not be listening yet, so a refused attempt closes its socket and
    // retries with a fresh one every 10 ms until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socket_ = fd;
            start_threads();
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void PhoneStandin::start_threads()
{
    // Cleared so that a standin closed earlier can be connected again.
    stopping_ = false;
    reader_ = std::thread(&PhoneStandin::reader_loop, this);
    sender_ = std::thread(&PhoneStandin::sender_loop, this);
}

void PhoneStandin::reader_loop()
{
    uint8_t buffer[4096];
    for (;;) {
        // EINTR is retried; zero or any other error ends the reader and marks the peer closed.
        ssize_t got = recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> guard(lock_);
        if (got <= 0) {
            peer_closed_ = true;
            changed_.notify_all();
            return;
        }
        received_.insert(received_.end(), buffer, buffer + got);
        changed_.notify_all();
    }
}

void PhoneStandin::sender_loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // stopping_ wins over queued jobs, so whatever close leaves behind is never sent.
            changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
            // Marks the job as in flight while it is out of jobs_, so wait_sent does not report
            // done in that gap.
            sending_ = true;
        }
        // Piece 0 sends the job in one call; 10 bytes with piece 4 go out as 4, 4 and 2.
        size_t piece = job.piece == 0 ? job.bytes.size() : job.piece;
        bool failed = false;
        for (size_t at = 0; at < job.bytes.size() && !failed; at += piece) {
            size_t length = std::min(piece, job.bytes.size() - at);
            failed = !send_whole(socket_, job.bytes.data() + at, length);
        }
        // The client sees end of stream, but the descriptor stays open until close.
        if (job.close_after || failed)
            shutdown(socket_, SHUT_RDWR);
        std::lock_guard<std::mutex> guard(lock_);
        sending_ = false;
        // Jobs queued behind a failed or closing job are dropped, since the connection can no
        // longer carry them.
        if (failed || job.close_after)
            jobs_.clear();
        changed_.notify_all();
    }
}

bool PhoneStandin::wait_received(size_t count, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
}

std::vector<uint8_t> PhoneStandin::received()
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::string PhoneStandin::received_text()
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::string(received_.begin(), received_.end());
}

bool PhoneStandin::wait_peer_closed(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return peer_closed_; });
}

void PhoneStandin::send(std::vector<uint8_t> bytes, size_t piece, bool close_after)
{
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back({std::move(bytes), piece, close_after});
    changed_.notify_all();
}

void PhoneStandin::send_header(int width, int height, int mode)
{
    send(stream_header_bytes(width, height, mode));
}

bool PhoneStandin::wait_sent(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                             [&] { return jobs_.empty() && !sending_; });
}

void PhoneStandin::close()
{
    if (socket_ == -1)
        return;
    // Shutdown makes the reader's recv return, so the join below does not hang.
    shutdown(socket_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        jobs_.clear();
        changed_.notify_all();
    }
    if (sender_.joinable())
        sender_.join();
    if (reader_.joinable())
        reader_.join();
    ::close(socket_);
    // Resetting the descriptor makes a second close, including the one in the destructor, do
    // nothing.
    socket_ = -1;
}
