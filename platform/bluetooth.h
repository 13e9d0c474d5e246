// Bluetooth on BlueZ for the phone server: an RFCOMM listening socket on a channel that the kernel
// chooses, and the serial-port service announcement that lets the phone find that channel.
//
// The announcement registers a profile with bluetoothd over the system D-Bus (platform/bluez_profile)
// whose service record is the serial-port record with our channel. The profile is registered under a
// UUID of our own: for a UUID it knows (the serial port's among them) bluetoothd would listen on a
// default channel of its own and take the connections, while for ours it only publishes the record,
// and the phone connects to our socket. The record lives until the program exits, unless it is
// withdrawn: bluetoothd refuses to register our UUID again while it stands.
//
// The three RFCOMM-specific calls go through a replaceable record, so that a test can stand other
// sockets in for them on a machine without Bluetooth, and the server's steps after creating its
// socket run as they would on a radio.
//
// Every function returns 1 (or a socket) on success and 0 (or -1) on failure, with errno set by the
// call that failed. Video session thread only, but for set_rfcomm_calls.
#pragma once

#include <string>

// 00001101-0000-1000-8000-00805F9B34FB, the serial-port service class, in its Bluetooth short form.
constexpr int SERIAL_PORT_CLASS = 0x1101;
// The UUID our profile is registered under; the record itself carries the serial-port class.
constexpr const char* SERIAL_PORT_PROFILE_UUID = "51682e3b-aa44-4504-b666-817fbda87fe5";

struct RfcommCalls {
    int (*open_socket)();
    int (*bind_any_channel)(int socket);
    int (*local_channel)(int socket, int* channel);
};

// Puts `calls` in place of the RFCOMM ones (null puts those back). The record must outlive its use.
// Call while no server is being opened; any thread.
void set_rfcomm_calls(const RfcommCalls* calls);

// An RFCOMM stream socket (close-on-exec), or -1.
int open_rfcomm_socket();

// Binds the socket to every local adapter and channel 0, so that the kernel chooses a free channel
// when the socket starts listening.
int bind_rfcomm_any_channel(int socket);

// The channel the socket is bound to, read back with getsockname.
int rfcomm_local_channel(int socket, int* channel);

// The service record in bluetoothd's XML form: class serial port, L2CAP and RFCOMM on the channel,
// the public browse group, the name and the comment (escaped as XML text).
std::string serial_port_record_xml(int channel, const char* name, const char* comment);

// Registers that record with bluetoothd. 0 on failure: errno holds the system's reason, unless the
// bus or the daemon answered with an error, whose text is then in `reason` (see bluez_profile.h).
// keep_waiting as there: null waits the whole bound.
int announce_serial_port_service(int channel, const char* name, const char* comment, int (*keep_waiting)(),
                                 char* reason, int reason_chars);

// Withdraws the announcement made by announce_serial_port_service, if it stands, so that a new one
// may be made (see unregister_bluez_profile). keep_waiting as there; errno is left as it was.
void withdraw_serial_port_service(int (*keep_waiting)());
