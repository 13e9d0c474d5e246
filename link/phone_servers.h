// The two phone servers: a TCP port and an announced Bluetooth RFCOMM channel, each with its
// non-blocking accept loop polled every 50 ms while the video session is wanted.
// Video session thread only.
#pragma once

struct LinkSockets;

int open_tcp_server(LinkSockets* sockets, int port);
int open_bluetooth_server(LinkSockets* sockets);

// A connected blocking socket, or -1: set-up or accept failed (after its message while the session
// is still wanted), or the session is no longer wanted.
int accept_tcp_phone(int port);
int accept_bluetooth_phone();
