// What a session reads of the client's settings: the connection method and the port at the top of
// each server session, the output size for a client session's request and when a stream header has
// arrived. The settings themselves belong to the shell, which publishes this part of them each time
// it changes one (user-interface thread); a session takes its copy at each of those moments (any
// thread). The record is written and read whole under a lock, so a session never sees a width of
// one choice with the height of another.
#pragma once

#include <cstdint>

enum ConnectionMethod {
    METHOD_WIFI_CLIENT = 1033,
    METHOD_BLUETOOTH_SERVER = 1034,
    METHOD_WIFI_SERVER = 1035,
    METHOD_USB_CLIENT = 1037,
};

struct SessionSettings {
    int32_t connection_method = METHOD_WIFI_CLIENT;
    int32_t phone_port = 4747;
    int16_t output_width = 320;
    int16_t output_height = 240;
};

// Replaces the record whole. Defaults until the first call.
void set_session_settings(const SessionSettings& settings);
// A copy of the record as it was last set.
SessionSettings session_settings();
