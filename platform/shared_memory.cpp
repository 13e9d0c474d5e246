#include "platform/shared_memory.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name-space form of a region name; 0 when it does not fit or is empty.
int object_name(const char* name, char* buffer, size_t capacity)
{
    if (!name || !*name)
        return 0;
    int length = std::snprintf(buffer, capacity, "/%s", name);
    return length > 0 && static_cast<size_t>(length) < capacity ? 1 : 0;
}

void close_keeping_errno(int descriptor)
{
    int saved = errno;
    close(descriptor);
    errno = saved;
}

// Closes the region's descriptor with errno set to `error` (0: as it is) and reports the failure.
int fail_closing(SharedRegion* region, int error = 0)
{
    if (error)
        errno = error;
    close_keeping_errno(region->descriptor);
    region->descriptor = -1;
    return 0;
}

}  // namespace

int open_shared_region(const char* name, SharedRegion* region)
{
    region->descriptor = -1;
    region->view = nullptr;
    region->bytes = 0;
    char path[256];
    if (!object_name(name, path, sizeof path)) {
        errno = EINVAL;
        return 0;
    }
    do {
        // Never blocks, whatever stands at the name; links are not followed.
        region->descriptor = shm_open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (region->descriptor == -1 && errno == EINTR);
    if (region->descriptor == -1)
        return 0;

    struct stat status;
    if (fstat(region->descriptor, &status) != 0)
        return fail_closing(region);
    // Another user's region could be read or cut short behind our back, or locked to keep us out.
    if (status.st_uid != geteuid() || !S_ISREG(status.st_mode))
        return fail_closing(region, EACCES);
    // A second name for the object is someone else's way in, whatever the mode says now.
    if (status.st_nlink != 1)
        return fail_closing(region, EMLINK);
    return 1;
}

int size_shared_region(SharedRegion* region, size_t bytes)
{
    if (region->descriptor == -1) {
        errno = EBADF;
        return 0;
    }
    struct stat status;
    if (bytes == 0)
        return fail_closing(region, EINVAL);
    if (fstat(region->descriptor, &status) != 0)
        return fail_closing(region);
    // A region left open to others by an earlier run is taken back to the user; the links are
    // looked at again, so none made before the change gets through.
    if ((status.st_mode & 07777) != 0600) {
        if (fchmod(region->descriptor, 0600) != 0 || fstat(region->descriptor, &status) != 0)
            return fail_closing(region);
        if (status.st_nlink != 1)
            return fail_closing(region, EMLINK);
    }
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) < bytes) {
        // New and too-small regions alike: growing makes the new part read as zero.
        int result;
        do {
            result = ftruncate(region->descriptor, static_cast<off_t>(bytes));
        } while (result != 0 && errno == EINTR);
        if (result != 0)
            return fail_closing(region);
    }
    region->bytes = bytes;
    return 1;
}

int create_shared_region(const char* name, size_t bytes, SharedRegion* region)
{
    if (bytes == 0) {
        *region = SharedRegion{};
        errno = EINVAL;
        return 0;
    }
    return open_shared_region(name, region) && size_shared_region(region, bytes) ? 1 : 0;
}

int map_shared_view(SharedRegion* region)
{
    void* view = region->descriptor == -1
                     ? MAP_FAILED
                     : mmap(nullptr, region->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, region->descriptor, 0);
    if (view == MAP_FAILED) {
        if (region->descriptor == -1)
            errno = EBADF;
        else
            close_keeping_errno(region->descriptor);
        region->descriptor = -1;
        region->view = nullptr;
        return 0;
    }
    region->view = static_cast<uint8_t*>(view);
    return 1;
}

void unmap_shared_view(SharedRegion* region)
{
    if (region->view) {
        munmap(region->view, region->bytes);
        region->view = nullptr;
    }
}

void close_shared_region(SharedRegion* region)
{
    if (region->descriptor != -1) {
        close(region->descriptor);
        region->descriptor = -1;
    }
}
