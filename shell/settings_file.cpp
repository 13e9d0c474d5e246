#include "shell/settings_file.h"

ClientSettings client_settings;

void settings_file(bool load)
{
    if (load)
        client_settings = ClientSettings{};
}
