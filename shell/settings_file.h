// The client's settings: the one `ClientSettings` record and the file that keeps it between runs.
//
// All fields are written on the user-interface thread only (the load at start-up, the dialog);
// session threads read them. `settings_file` runs on the user-interface thread.
#pragma once

#include <cstdint>

enum ConnectionMethod {
    METHOD_WIFI_CLIENT = 1033,
    METHOD_BLUETOOTH_SERVER = 1034,
    METHOD_WIFI_SERVER = 1035,
    METHOD_USB_CLIENT = 1037,
};

struct ClientSettings {
    int32_t connection_method = METHOD_WIFI_CLIENT;
    int32_t phone_port = 4747;
    char phone_ip[16] = {};  // at most 15 characters, always terminated
    int16_t output_width = 320;
    int16_t output_height = 240;
};

extern ClientSettings client_settings;

// true loads client_settings from the file (defaults where it has nothing), false saves it.
void settings_file(bool load);
