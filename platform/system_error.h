// The system's message text for the calling thread's last error (errno), as shown in failure
// messages. Each thread has its own buffer: the text stays valid until that thread's next call.
#pragma once

constexpr int SYSTEM_ERROR_BUFFER_CHARS = 255;

const char* system_error_text();
