// Any bytes as a settings file: the load must neither overrun nor leave the address unterminated,
// and a save of whatever was loaded must fit its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shell/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ClientSettings settings;
    int length = size > 1 << 20 ? 1 << 20 : static_cast<int>(size);
    parse_settings_text(reinterpret_cast<const char*>(data), length, &settings);
    if (!std::memchr(settings.phone_ip, '\0', sizeof settings.phone_ip))
        std::abort();
    char text[SETTINGS_TEXT_CHARS];
    int written = format_settings_text(settings, text);
    if (written <= 0 || written >= SETTINGS_TEXT_CHARS)
        std::abort();
    return 0;
}
