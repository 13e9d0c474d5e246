/*
 * Counts the process's descriptors by listing /proc/self/fd, and lowers the soft descriptor limit
 * while a DescriptorLimit lives, putting the previous limit back on destruction.
 */
#include "tests/support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int open_descriptors()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    while (dirent* entry = readdir(folder))
        count += entry->d_name[0] != '.';
    closedir(folder);
    // The directory stream holds one of the listed descriptors itself.
    return count - 1;  // the listing's own
}

DescriptorLimit::DescriptorLimit(int spare)
{
    int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0 || getrlimit(RLIMIT_NOFILE, &previous_) != 0) {
        if (lowest_free >= 0)
            close(lowest_free);
        return;
    }
    close(lowest_free);
    rlimit tight = previous_;
    // Open takes the lowest free number, so with lowest free 5 and spare 2 the limit is 7 and only
    // numbers 5 and 6 can still be opened.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    set_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

DescriptorLimit::~DescriptorLimit()
{
    if (set_)
        setrlimit(RLIMIT_NOFILE, &previous_);
}
