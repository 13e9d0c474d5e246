#include "platform/instance_lock.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int lock_in_runtime_folder(const char* folder, const char* name, InstanceLock* lock)
{
    char path[4096];
    int length = std::snprintf(path, sizeof path, "%s/%s.lock", folder, name);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        errno = ENAMETOOLONG;
        return INSTANCE_LOCK_UNAVAILABLE;
    }
    int descriptor;
    do {
        descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor == -1)
        return INSTANCE_LOCK_UNAVAILABLE;
    int result;
    do {
        result = flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        close(descriptor);
        errno = error;
        return error == EWOULDBLOCK ? INSTANCE_LOCK_HELD_ELSEWHERE : INSTANCE_LOCK_UNAVAILABLE;
    }
    lock->descriptor = descriptor;
    return INSTANCE_LOCK_ACQUIRED;
}

int lock_by_abstract_socket(const char* name, InstanceLock* lock)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading zero byte puts the name in the abstract name space: nothing on disk, gone with the
    // socket. The user id keeps users of one machine apart.
    int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s.%u", name,
                               static_cast<unsigned>(geteuid()));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof address.sun_path - 1) {
        errno = ENAMETOOLONG;
        return INSTANCE_LOCK_UNAVAILABLE;
    }
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor == -1)
        return INSTANCE_LOCK_UNAVAILABLE;
    socklen_t address_bytes = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), address_bytes) != 0) {
        int error = errno;
        close(descriptor);
        errno = error;
        return error == EADDRINUSE ? INSTANCE_LOCK_HELD_ELSEWHERE : INSTANCE_LOCK_UNAVAILABLE;
    }
    lock->descriptor = descriptor;
    return INSTANCE_LOCK_ACQUIRED;
}

}  // namespace

int acquire_instance_lock(const char* name, InstanceLock* lock)
{
    lock->descriptor = -1;
    if (!name || !*name || std::strchr(name, '/')) {
        errno = EINVAL;
        return INSTANCE_LOCK_UNAVAILABLE;
    }
    const char* folder = getenv("XDG_RUNTIME_DIR");
    if (folder && folder[0] == '/')
        return lock_in_runtime_folder(folder, name, lock);
    return lock_by_abstract_socket(name, lock);
}

void release_instance_lock(InstanceLock* lock)
{
    if (lock->descriptor != -1) {
        close(lock->descriptor);
        lock->descriptor = -1;
    }
}
