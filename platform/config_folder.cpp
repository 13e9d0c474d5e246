#include "platform/config_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool is_absolute(const char* path)
{
    return path && path[0] == '/';
}

// $HOME, else the password database's home of the real user.
bool home_folder(char* home, int home_chars)
{
    const char* from_environment = std::getenv("HOME");
    if (is_absolute(from_environment)) {
        int written = std::snprintf(home, home_chars, "%s", from_environment);
        return written > 0 && written < home_chars;
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found ||
        !is_absolute(found->pw_dir))
        return false;
    int written = std::snprintf(home, home_chars, "%s", found->pw_dir);
    return written > 0 && written < home_chars;
}

bool is_folder(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates each missing component of an absolute path in turn; true when the whole path is a folder.
bool make_folders(char* path)
{
    for (char* slash = std::strchr(path + 1, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        bool made = mkdir(path, 0700) == 0 || errno == EEXIST;
        *slash = '/';
        if (!made)
            return false;
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    return is_folder(path);
}

}  // namespace

int config_folder_path(char* path, int path_chars)
{
    if (!path || path_chars <= 1)
        return 0;
    path[0] = '\0';
    const char* configured = std::getenv("XDG_CONFIG_HOME");
    int written;
    if (is_absolute(configured)) {
        written = std::snprintf(path, path_chars, "%s", configured);
    } else {
        // A relative or empty value is not a valid configuration folder; it is ignored.
        char home[4096];
        if (!home_folder(home, sizeof home))
            return 0;
        written = std::snprintf(path, path_chars, "%s/.config", home);
    }
    if (written <= 0 || written >= path_chars) {
        path[0] = '\0';
        return 0;
    }
    // No trailing slashes, so that the caller may append "/name"; the root folder stays "/".
    while (written > 1 && path[written - 1] == '/')
        path[--written] = '\0';
    if (!make_folders(path)) {
        path[0] = '\0';
        return 0;
    }
    return 1;
}
