#include "platform/system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
thread_local char system_error_buffer[SYSTEM_ERROR_BUFFER_CHARS];

// GNU strerror_r returns the text (possibly a static one); the XSI form fills the buffer. Both are
// handled so the buffer always ends up holding a terminated text.
[[maybe_unused]] const char* error_text(int result, char* buffer)
{
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* error_text(const char* result, char*)
{
    return result;
}
}  // namespace

const char* system_error_text()
{
    int code = errno;
    char scratch[SYSTEM_ERROR_BUFFER_CHARS];
    const char* text = error_text(strerror_r(code, scratch, sizeof scratch), scratch);
    if (!text)
        std::snprintf(system_error_buffer, sizeof system_error_buffer, "Unknown error %d", code);
    else
        std::snprintf(system_error_buffer, sizeof system_error_buffer, "%s", text);
    errno = code;
    return system_error_buffer;
}
