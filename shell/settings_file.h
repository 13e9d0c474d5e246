// The client's settings: the one `ClientSettings` record and the file that keeps it between runs.
//
// All fields are written and read on the user-interface thread only (the load at start-up, the
// dialog); what the sessions read of them reaches them through publish_client_settings.
// `settings_file` runs on the user-interface thread.
#pragma once

#include <cstdint>

#include "pipeline/session_settings.h"

struct ClientSettings {
    int32_t connection_method = METHOD_WIFI_CLIENT;
    int32_t phone_port = 4747;
    char phone_ip[16] = {};  // at most 15 characters, always terminated
    int16_t output_width = 320;
    int16_t output_height = 240;
};

extern ClientSettings client_settings;

// Hands the method, the port and the output size of client_settings to the sessions, whole
// (pipeline/session_settings.h). Called after every change of them that a session may read.
void publish_client_settings();

// The file "quillvex-settings" in the configuration folder (platform/config_folder.h).
// true loads client_settings from the file (defaults where it has nothing), false saves it. Only a
// plain file is read or replaced (anything else there counts as a file that cannot be opened), and
// never waited for. A save writes a new file of its own, under a name no one can guess, beside the
// old one and renames it over the old one, so the old settings stay whole when the save fails part
// way; through a symbolic link that is the file the link names. Where no such file can be made or
// the folder does not let it replace the old one, and for a file with more than one name, the file
// itself is emptied and written. The file keeps its read and write bits; a new one has 0666 under
// the umask.
void settings_file(bool load);

// The file's text, apart from the file itself; any thread, no shared state.
constexpr int SETTINGS_LINE_CHARS = 260;  // a line is read in pieces of at most 259 characters
// Only the first three lines are read, so no more than this many bytes of a file can matter.
constexpr int SETTINGS_TEXT_MAX_BYTES = 3 * (SETTINGS_LINE_CHARS - 1);
// The largest text a save writes, terminating zero included.
constexpr int SETTINGS_TEXT_CHARS = 64;

// Reads the three lines of bytes[0..size) into *settings over what it holds: fields whose line is
// missing or whose number can't be scanned keep their value. Any bytes are safe.
void parse_settings_text(const char* bytes, int size, ClientSettings* settings);

// Writes the text a save stores for settings into text (SETTINGS_TEXT_CHARS bytes, terminated);
// returns its length.
int format_settings_text(const ClientSettings& settings, char* text);
