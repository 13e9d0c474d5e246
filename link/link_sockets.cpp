#include "link/link_sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/message_box.h"
#include "platform/system_error.h"

LinkSockets* link_sockets = nullptr;
SessionSocket video_session_socket;
SessionSocket audio_session_socket;

// POSIX sockets need no library start-up, so construction and destruction only look after the two
// listening sockets.
LinkSockets::LinkSockets() = default;

LinkSockets::~LinkSockets()
{
    int bt = bt_listen.exchange(-1);
    if (bt != -1)
        close(bt);
    int tcp = tcp_listen.exchange(-1);
    if (tcp != -1)
        close(tcp);
}

int connect_to_phone(const char* address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) {
        show_message_box(system_error_text(), "Error", MESSAGE_ICON_WARNING);
        return -1;
    }
    sockaddr_in phone{};
    phone.sin_family = AF_INET;
    phone.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    // As before: no name look-up; text that is no numeric address gives the all-ones address.
    phone.sin_addr.s_addr = inet_addr(address);
    int result;
    do {
        result = connect(fd, reinterpret_cast<sockaddr*>(&phone), sizeof phone);
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        show_message_box("Connect failed, please try again.\nCheck IP and Port.\nCheck network connection.\n"
                         "For USB Connections you must have device drivers installed.",
                         "Error", MESSAGE_ICON_WARNING);
        close(fd);
        return -1;
    }
    return fd;
}

int transfer_exact(int socket, void* buffer, int count, int direction)
{
    auto* position = static_cast<char*>(buffer);
    int remaining = count;
    while (remaining > 0) {
        ssize_t moved = direction == TRANSFER_SEND ? send(socket, position, remaining, MSG_NOSIGNAL)
                                                   : recv(socket, position, remaining, 0);
        if (moved < 0 && errno == EINTR)
            continue;  // a signal is no failure of the connection
        if (moved <= 0)
            return 0;
        remaining -= static_cast<int>(moved);
        position += moved;
    }
    return 1;
}

void close_phone_socket(int connection)
{
    if (connection != -1)
        close(connection);
    // Exchanging first means that of two threads ending at once only one closes the socket.
    int listening = link_sockets ? link_sockets->tcp_listen.exchange(-1) : -1;
    if (listening != -1)
        close(listening);
}

void reset_session_socket(SessionSocket* slot)
{
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->socket = -1;
    slot->interrupted = false;
}

void register_session_socket(SessionSocket* slot, int socket)
{
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->socket = socket;
    if (slot->interrupted && socket != -1)
        shutdown(socket, SHUT_RDWR);
}

void unregister_session_socket(SessionSocket* slot)
{
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->socket = -1;
}

void interrupt_session_socket(SessionSocket* slot)
{
    std::lock_guard<std::mutex> guard(slot->lock);
    slot->interrupted = true;
    // Under the lock the socket cannot be closed and its number reused in between.
    if (slot->socket != -1)
        shutdown(slot->socket, SHUT_RDWR);
}

ThreadHandle* start_session_thread(SessionSocket* slot, std::atomic<uint8_t>& running, ThreadEntry entry, int socket)
{
    reset_session_socket(slot);
    register_session_socket(slot, socket);
    running.store(1);
    ThreadHandle* thread = start_thread(entry, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    if (!thread) {
        unregister_session_socket(slot);
        close_phone_socket(socket);
    }
    return thread;
}
