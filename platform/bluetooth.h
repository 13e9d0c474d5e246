// Bluetooth on BlueZ for the phone server: an RFCOMM listening socket on a channel that the kernel
// chooses, and the serial-port service announcement that lets the phone find that channel.
//
// The announcement goes to the local SDP server of bluetoothd through libbluetooth's SDP client
// (bluetoothd offers that socket when it runs with --compat). The server withdraws a record when the
// connection that registered it closes, so that connection is kept open until the program exits:
// the record lives as long as the program, and never outlives it.
//
// Every function returns 1 (or a socket) on success and 0 (or -1) on failure, with errno set by the
// call that failed. Video session thread only.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>

// An RFCOMM stream socket (close-on-exec), or -1.
int open_rfcomm_socket();

// Binds the socket to every local adapter and channel 0, so that the kernel chooses a free channel
// when the socket starts listening.
int bind_rfcomm_any_channel(int socket);

// The channel the socket is bound to, read back with getsockname.
int rfcomm_local_channel(int socket, int* channel);

// The service record of the announcement: class serial port (00001101-0000-1000-8000-00805F9B34FB),
// L2CAP and RFCOMM on the channel, the public browse group, the name and the comment. Null when
// memory ran out. The caller frees it with sdp_record_free.
sdp_record_t* make_serial_port_record(int channel, const char* name, const char* comment);

// Registers that record with the local SDP server. A failed registration drops the connection to
// the server, so that the next one connects afresh.
int announce_serial_port_service(int channel, const char* name, const char* comment);
