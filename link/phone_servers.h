// The two phone servers: a TCP port and an announced Bluetooth RFCOMM channel, each with its
// non-blocking accept loop polled every 50 ms while the caller's `wanted` flag is set (the video
// session's running flag, cleared by Stop from another thread). A failure is shown only while the
// flag is set. Video session thread only.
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
