// The process's file descriptors, for the suites that check that nothing is left open and that
// provoke a failure by leaving no descriptor to take. The test thread only.
#pragma once

#include <sys/resource.h>

// The descriptors the process holds now (the listing's own one not counted).
int open_descriptors();

// While it lives, the process may open only `spare` more descriptors: the limit stands at the lowest
// free one plus spare. The previous limit comes back with the destructor. ok() tells whether it took.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ok() const { return set_; }

private:
    rlimit previous_{};
    bool set_ = false;
};
