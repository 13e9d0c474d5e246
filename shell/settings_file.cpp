#include "shell/settings_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/config_folder.h"
#include "platform/message_box.h"
#include "platform/text_scan.h"

ClientSettings client_settings;

namespace {

const char* const SETTINGS_FILE_NAME = "quillvex-settings";
const char* const FOLDER_NOT_FOUND_MESSAGE = "Error: Settings not loaded (1). Using default.";
// Room for any folder this platform can name; a longer path counts as a folder not found.
constexpr int SETTINGS_PATH_CHARS = 4096;

// The field keeps the number's low 32 bits, as the file's numbers are 32-bit. Returns the character
// after the number, or null when no digit stands there (value untouched).
const char* scan_number(const char* text, int32_t* value)
{
    ScannedNumber number = scan_decimal(text);
    if (number.end)
        *value = number.low_bits;
    return number.end;
}

// "first:second" or "firstxsecond": the separator must follow the first number directly.
void scan_pair(const char* line, char separator, int32_t* first, int32_t* second)
{
    const char* rest = scan_number(line, first);
    if (rest && *rest == separator)
        scan_number(rest + 1, second);
}

void show_folder_not_found()
{
    show_message_box(FOLDER_NOT_FOUND_MESSAGE, "Error", MESSAGE_ICON_WARNING);
}

// The file's path, or false after the message when the folder can't be had.
bool settings_path(char path[SETTINGS_PATH_CHARS])
{
    char folder[SETTINGS_PATH_CHARS];
    if (!config_folder_path(folder, sizeof folder)) {
        show_folder_not_found();
        return false;
    }
    int written = std::snprintf(path, SETTINGS_PATH_CHARS, "%s/%s", folder, SETTINGS_FILE_NAME);
    if (written <= 0 || written >= SETTINGS_PATH_CHARS) {
        show_folder_not_found();
        return false;
    }
    return true;
}

void load_settings()
{
    client_settings = ClientSettings{};
    char path[SETTINGS_PATH_CHARS];
    if (!settings_path(path))
        return;
    // Opened without waiting, so a FIFO at the path cannot hold start-up; only a plain file is read,
    // anything else is a file that cannot be opened.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return;
    }
    // Three lines of at most 259 characters each are all a load reads, whatever the file's size.
    char bytes[SETTINGS_TEXT_MAX_BYTES];
    int size = 0;
    while (size < static_cast<int>(sizeof bytes)) {
        ssize_t got = read(fd, bytes + size, sizeof bytes - static_cast<size_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += static_cast<int>(got);
    }
    close(fd);
    parse_settings_text(bytes, size, &client_settings);
}

bool write_all(int fd, const char* bytes, int size)
{
    while (size > 0) {
        ssize_t written = write(fd, bytes, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<int>(written);
    }
    return true;
}

// Follows the symbolic links from path to the entry they finally name (which need not exist yet),
// so that a save replaces the settings where they are kept, not the link. False when a link can't
// be read or the chain is too long.
bool final_target(const char* path, char target[SETTINGS_PATH_CHARS])
{
    constexpr int LINKS_MAX = 40;
    std::snprintf(target, SETTINGS_PATH_CHARS, "%s", path);
    for (int links = 0;; ++links) {
        struct stat status;
        if (lstat(target, &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        char named[SETTINGS_PATH_CHARS];
        ssize_t length = readlink(target, named, sizeof named);
        if (links == LINKS_MAX || length <= 0 || length >= static_cast<ssize_t>(sizeof named))
            return false;
        named[length] = '\0';
        // A relative link names its entry from the link's own folder; the path is always absolute.
        size_t folder_length = named[0] == '/' ? 0 : static_cast<size_t>(std::strrchr(target, '/') - target) + 1;
        if (folder_length + static_cast<size_t>(length) >= SETTINGS_PATH_CHARS)
            return false;
        std::memcpy(target + folder_length, named, static_cast<size_t>(length) + 1);
    }
}

// Creates a new file of the save's own beside target, under a name no one can guess: created
// exclusively, so whatever already stands at a name (a link, a FIFO, anyone's file) is never opened,
// followed or waited for, only passed over. Mode 0666 under the umask, as a plain creation of the
// file would have. Returns the descriptor with its name in temporary, or -1 when none can be made.
int create_new_file_beside(const char* target, char* temporary, size_t temporary_chars)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int NAME_CHARS = 12;
    constexpr int ATTEMPTS = 16;
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        unsigned char random[NAME_CHARS];
        // Never waits for the entropy pool; a guessable name is still safe, only easier to block.
        if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            unsigned long long mix = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ull ^
                                     static_cast<unsigned long long>(std::clock()) ^
                                     static_cast<unsigned long long>(attempt) << 56;
            for (unsigned char& byte : random) {
                mix = mix * 6364136223846793005ull + 1442695040888963407ull;
                byte = static_cast<unsigned char>(mix >> 56);
            }
        }
        char name[NAME_CHARS + 1];
        for (int i = 0; i < NAME_CHARS; i++)
            name[i] = letters[random[i] % (sizeof letters - 1)];
        name[NAME_CHARS] = '\0';
        int written = std::snprintf(temporary, temporary_chars, "%s.new-%s", target, name);
        if (written <= 0 || static_cast<size_t>(written) >= temporary_chars)
            return -1;
        int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST && errno != EINTR)
            return -1;
    }
    return -1;
}

// Writes the text into the plain file at target itself: opened without following a link or
// waiting, emptied only once it is known to be a plain file, then written whole. An existing file is
// opened without O_CREAT, which a shared folder may refuse for a file of someone else's.
void write_in_place(const char* target, bool exists, const char* text, int length)
{
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL);
    int fd;
    do {
        fd = open(target, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ftruncate(fd, 0) == 0 &&
        write_all(fd, text, length)) {
        // Read and write bits only, as a replaced file would have (not for a file of someone else's,
        // whose mode this save may not change).
        if ((status.st_mode & 07777) != (status.st_mode & 0666))
            fchmod(fd, status.st_mode & 0666);
    }
    close(fd);
}

// The new text goes into a file of its own beside the settings file (beside the file a link names),
// and replaces it only once it is whole on disk: a crash or a full disk during a save leaves the
// previous settings in place. Where that cannot be done (no new file can be made in the folder, or
// the folder does not let it replace the old one) and where the file has other names that a
// replacement would leave with the old text, the file itself is rewritten.
void save_settings()
{
    char path[SETTINGS_PATH_CHARS];
    if (!settings_path(path))
        return;
    char target[SETTINGS_PATH_CHARS];
    if (!final_target(path, target))
        return;
    struct stat old_status;
    bool old_exists = stat(target, &old_status) == 0;
    // Only a plain file is replaced; a FIFO, a folder or a device there is left as it is, as is a
    // settings file that its user may not write, as a direct write would leave it.
    if (old_exists && (!S_ISREG(old_status.st_mode) || access(target, W_OK) != 0))
        return;
    char text[SETTINGS_TEXT_CHARS];
    int length = format_settings_text(client_settings, text);
    if (old_exists && old_status.st_nlink > 1) {
        write_in_place(target, old_exists, text, length);
        return;
    }
    char temporary[SETTINGS_PATH_CHARS + 32];
    int fd = create_new_file_beside(target, temporary, sizeof temporary);
    if (fd < 0) {
        write_in_place(target, old_exists, text, length);
        return;
    }
    // An old file keeps its read and write bits, and nothing more, so no set-id or execute bit ever
    // reaches a settings file.
    bool whole = write_all(fd, text, length);
    if (whole && old_exists)
        whole = fchmod(fd, old_status.st_mode & 0666) == 0;
    whole = whole && fsync(fd) == 0;
    whole = close(fd) == 0 && whole;
    if (!whole) {
        unlink(temporary);
        return;
    }
    if (rename(temporary, target) != 0) {
        unlink(temporary);
        write_in_place(target, old_exists, text, length);
    }
}

}  // namespace

void parse_settings_text(const char* bytes, int size, ClientSettings* settings)
{
    int position = 0;
    char line[SETTINGS_LINE_CHARS];
    if (!next_text_line(bytes, size, &position, line, SETTINGS_LINE_CHARS))
        return;
    // The address is the line's first word, cut to what the field holds.
    const char* word = line;
    while (is_white_space_char(*word))
        ++word;
    size_t length = 0;
    while (word[length] && !is_white_space_char(word[length]) && length < sizeof settings->phone_ip - 1)
        ++length;
    std::memcpy(settings->phone_ip, word, length);
    settings->phone_ip[length] = '\0';

    if (!next_text_line(bytes, size, &position, line, SETTINGS_LINE_CHARS))
        return;
    scan_pair(line, ':', &settings->connection_method, &settings->phone_port);

    if (!next_text_line(bytes, size, &position, line, SETTINGS_LINE_CHARS))
        return;
    int32_t width = settings->output_width;
    int32_t height = settings->output_height;
    scan_pair(line, 'x', &width, &height);
    // The sizes keep their low 16 bits.
    settings->output_width = static_cast<int16_t>(static_cast<uint16_t>(width));
    settings->output_height = static_cast<int16_t>(static_cast<uint16_t>(height));
}

int format_settings_text(const ClientSettings& settings, char* text)
{
    char address[sizeof settings.phone_ip];
    std::memcpy(address, settings.phone_ip, sizeof address);
    address[sizeof address - 1] = '\0';
    int length = std::snprintf(text, SETTINGS_TEXT_CHARS, "%s\n%d:%d\n%dx%d", address,
                               static_cast<int>(settings.connection_method),
                               static_cast<int>(settings.phone_port),
                               static_cast<int>(settings.output_width),
                               static_cast<int>(settings.output_height));
    return length < 0 ? 0 : length;
}

void settings_file(bool load)
{
    if (load)
        load_settings();
    else
        save_settings();
}

void publish_client_settings()
{
    SessionSettings settings;
    settings.connection_method = client_settings.connection_method;
    settings.phone_port = client_settings.phone_port;
    settings.output_width = client_settings.output_width;
    settings.output_height = client_settings.output_height;
    set_session_settings(settings);
}
