// Registration of a Bluetooth profile with bluetoothd's profile manager (org.bluez.ProfileManager1)
// on the system D-Bus; the announcement of platform/bluetooth goes through it.
//
// bluetoothd keeps a profile, and the service record it publishes for it, until it is unregistered
// or the bus connection that registered it closes; and while a profile of a UUID stands, it refuses
// another registration of that UUID (org.bluez.Error.AlreadyExists, "UUID already registered").
// So the connection is kept while a registration that bluetoothd accepted stands on it, at the
// latest until the program exits and the kernel closes it: a record never outlives the program. A
// connection that carries no registration is dropped, and one found closed (the bus went away, and
// our registrations with it) is replaced by a new one at the next call.
//
// The daemon is not trusted to answer: every wait is bounded by PROFILE_REGISTER_WAIT_MS in all, and
// may be given up sooner through keep_waiting. The bus address is the system bus's, or
// DBUS_SYSTEM_BUS_ADDRESS where that is set. One thread at a time (the video session thread).
#pragma once

constexpr int PROFILE_REGISTER_WAIT_MS = 5000;

// Registers a profile under `uuid` (the 36-character text form) with the options Name, Role "server"
// and ServiceRecord (`record_xml`, the record in bluetoothd's XML form, which it publishes as given).
// Each call registers a profile of its own, at an object path of its own; the caller registers a
// UUID again only after unregister_bluez_profile, as bluetoothd refuses it otherwise.
//
// 1 on success. 0 on failure, either with `reason` empty and errno set (no system bus, the connection
// lost, ETIMEDOUT when the wait was over, ECANCELED when keep_waiting gave it up), or with `reason`
// holding the text of the error that the bus or bluetoothd answered (no bluetoothd on the bus, the
// registration refused), cut to reason_chars - 1 bytes at a character boundary.
// keep_waiting, when not null, is asked at least every 50 ms while the call waits; 0 gives up.
int register_bluez_profile(const char* uuid, const char* name, const char* record_xml, int (*keep_waiting)(),
                           char* reason, int reason_chars);

// Gives up the standing registration of `uuid` made by register_bluez_profile, if any: bluetoothd is
// asked to unregister it, and where it does not confirm that within the bound (or keep_waiting gives
// up), the connection is closed, which ends every registration made on it. Either way the UUID is
// free for a new registration afterwards. errno is left as it was.
void unregister_bluez_profile(const char* uuid, int (*keep_waiting)());
