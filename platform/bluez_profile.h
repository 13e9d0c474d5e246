// Registration of a Bluetooth profile with bluetoothd's profile manager (org.bluez.ProfileManager1)
// on the system D-Bus; the announcement of platform/bluetooth goes through it.
//
// bluetoothd keeps a profile, and the service record it publishes for it, while the bus connection
// that registered it stays open. So the connection is kept from the first registration that
// bluetoothd accepted until the program exits and the kernel closes it: the record lives as long as
// the program and never outlives it. A connection that carries no registration is dropped after a
// failure, and one found closed (the bus went away) is replaced by a new one at the next call.
//
// The daemon is not trusted to answer: every wait is bounded by PROFILE_REGISTER_WAIT_MS in all, and
// may be given up sooner through keep_waiting. The bus address is the system bus's, or
// DBUS_SYSTEM_BUS_ADDRESS where that is set. One thread at a time (the video session thread).
#pragma once

constexpr int PROFILE_REGISTER_WAIT_MS = 5000;

// Registers a profile under `uuid` (the 36-character text form) with the options Name, Role "server"
// and ServiceRecord (`record_xml`, the record in bluetoothd's XML form, which it publishes as given).
// Each call registers a profile of its own, at an object path of its own.
//
// 1 on success. 0 on failure, either with `reason` empty and errno set (no system bus, the connection
// lost, ETIMEDOUT when the wait was over, ECANCELED when keep_waiting gave it up), or with `reason`
// holding the text of the error that the bus or bluetoothd answered (no bluetoothd on the bus, the
// registration refused), cut to reason_chars - 1 bytes at a character boundary.
// keep_waiting, when not null, is asked at least every 50 ms while the call waits; 0 gives up.
int register_bluez_profile(const char* uuid, const char* name, const char* record_xml, int (*keep_waiting)(),
                           char* reason, int reason_chars);
