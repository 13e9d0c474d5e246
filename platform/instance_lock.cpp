#include "platform/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int acquire_instance_lock(const char* region_name, SharedRegion* region, InstanceLock* lock)
{
    lock->descriptor = -1;
    if (!open_shared_region(region_name, region))
        return INSTANCE_LOCK_UNAVAILABLE;
    // A lock belongs to the open object, so a copy of the descriptor holds it as long as the guard
    // lasts, also after the region itself is closed.
    int descriptor = fcntl(region->descriptor, F_DUPFD_CLOEXEC, 0);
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

void release_instance_lock(InstanceLock* lock)
{
    if (lock->descriptor != -1) {
        close(lock->descriptor);
        lock->descriptor = -1;
    }
}
