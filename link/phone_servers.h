// The two phone servers: a TCP port and an announced Bluetooth RFCOMM channel, each with its
// non-blocking accept loop polled every 50 ms while the caller's `wanted` flag is set (the video
// session's running flag, cleared by Stop from another thread). A failure is shown only while the
// flag is set. The Bluetooth announcement stands from the first set-up that completes until exit; a
// set-up that fails after announcing withdraws it again. Video session thread only, but for
// set_server_socket_calls.
#pragma once

#include <atomic>
#include <cstdint>

struct LinkSockets;

int open_tcp_server(LinkSockets* sockets, int port, const std::atomic<uint8_t>& wanted);
int open_bluetooth_server(LinkSockets* sockets, const std::atomic<uint8_t>& wanted);

// A connected blocking socket, or -1: set-up or accept failed (after its message while still
// wanted), or the flag is clear.
int accept_tcp_phone(int port, const std::atomic<uint8_t>& wanted);
int accept_bluetooth_phone(const std::atomic<uint8_t>& wanted);

// The two socket calls of the servers that a test may replace, to stand in what the system here
// seldom or never does on loopback: an accept that hands on the listener's non-blocking mode or
// answers with the error of a connection that ended in the queue, a mode switch that fails.
struct ServerSocketCalls {
    int (*accept_connection)(int listening);                // a socket (close-on-exec), or -1 with errno
    int (*set_non_blocking)(int socket, int non_blocking);  // 1, or 0 with errno
};

// Puts `calls` in place of the real ones (null puts those back). The record must outlive its use.
// Call while no server is being opened or waited on; any thread.
void set_server_socket_calls(const ServerSocketCalls* calls);
