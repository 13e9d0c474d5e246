// The socket groundwork of the phone link: the two listening sockets (`LinkSockets`), the client
// connection to the phone, exact transfers and the end of a session's connection.
//
// `link_sockets` is created by the shell before any session thread runs and destroyed after the last
// one has been stopped. `connect_to_phone` runs on the user-interface thread; `transfer_exact` and
// `close_phone_socket` on the session threads, each connection used by one thread. A session's
// connection is also registered in its `SessionSocket`, so that Stop, on the user-interface thread,
// can shut it down and wake a receive that would otherwise wait for the phone forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/thread.h"

struct LinkSockets {
    LinkSockets();
    ~LinkSockets();
    LinkSockets(const LinkSockets&) = delete;
    LinkSockets& operator=(const LinkSockets&) = delete;

    // The RFCOMM listening socket: opened by the first Bluetooth server session, kept until exit.
    std::atomic<int> bt_listen{-1};
    // The TCP listening socket: opened by a TCP server session, closed at the end of every session.
    std::atomic<int> tcp_listen{-1};
};

extern LinkSockets* link_sockets;

enum TransferDirection {
    TRANSFER_SEND = 0,
    TRANSFER_RECEIVE = 1,
};

// A connected blocking TCP socket to address:port (low 16 bits), or -1 after its message box.
int connect_to_phone(const char* address, int port);

// Moves exactly count bytes; 1 when all moved (also for count <= 0), 0 when the connection failed or
// the peer closed it first. Never raises SIGPIPE.
int transfer_exact(int socket, void* buffer, int count, int direction);

// Closes the connection (-1 closes nothing), then the TCP listening socket if open. Safe when two
// session threads end at once: the listening socket is closed exactly once.
void close_phone_socket(int connection);

// The connection of one session thread as Stop sees it.
struct SessionSocket {
    std::mutex lock;
    int socket = -1;
    bool interrupted = false;
};

extern SessionSocket video_session_socket;
extern SessionSocket audio_session_socket;

// Starts a new session's record: nothing registered, not interrupted.
void reset_session_socket(SessionSocket* slot);
// The session thread registers its connection; one interrupted already is shut down at once.
void register_session_socket(SessionSocket* slot, int socket);
// The session thread takes its connection back before it closes it.
void unregister_session_socket(SessionSocket* slot);
// Stop: shuts the registered connection down (both ways) so its blocked transfer returns.
void interrupt_session_socket(SessionSocket* slot);

// Starts a session thread, user-interface thread: a fresh slot with the connection (-1 for none yet)
// registered, the running flag set before the thread exists (so a Stop that comes at once is never
// missed), then entry(socket). Null when no thread could be started; the socket is then taken back
// from the slot and closed.
ThreadHandle* start_session_thread(SessionSocket* slot, std::atomic<uint8_t>& running, ThreadEntry entry,
                                   int socket);
