#include "platform/instance_lock.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail_closing(int descriptor, int error)
{
    close(descriptor);
    errno = error;
    return INSTANCE_LOCK_UNAVAILABLE;
}

}  // namespace

int acquire_instance_lock(const char* name, InstanceLock* lock)
{
    lock->descriptor = -1;
    char path[256];
    int length = name ? std::snprintf(path, sizeof path, "/%s", name) : 0;
    if (!name || !*name || std::strchr(name, '/') || length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        errno = EINVAL;
        return INSTANCE_LOCK_UNAVAILABLE;
    }
    int descriptor;
    do {
        // Never blocks, whatever stands at the name; links are not followed.
        descriptor = shm_open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor == -1)
        return INSTANCE_LOCK_UNAVAILABLE;

    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return fail_closing(descriptor, errno);
    // An object that someone else could open, or lock to keep us from starting, is not ours to use.
    if (status.st_uid != geteuid() || !S_ISREG(status.st_mode) || status.st_nlink != 1)
        return fail_closing(descriptor, EACCES);
    if ((status.st_mode & 07777) != 0600 && fchmod(descriptor, 0600) != 0)
        return fail_closing(descriptor, errno);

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

void release_instance_lock(InstanceLock* lock)
{
    if (lock->descriptor != -1) {
        close(lock->descriptor);
        lock->descriptor = -1;
    }
}
