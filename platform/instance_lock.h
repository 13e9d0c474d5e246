// The single-instance guard: a lock that one process holds at a time and that the kernel drops when
// the process ends, however it ends, so a crash never blocks the next start.
//
// Backing: an exclusive flock on the video region's own object, opened (and checked, untouched) by
// open_shared_region before anything is written to it. So the guard is exactly as wide as the regions:
// any two copies that would share a region meet on it, whatever their environment, and copies given
// other region names never do. There is no separate object that another user could make first: the
// region's checks refuse another user's object, a link, a FIFO or a second name, and then there is no
// guard to take and no region to use. Only the fact that it is held counts; nothing waits on it.
// The record belongs to the caller; call from one thread.
#pragma once

#include "platform/shared_memory.h"

enum InstanceLockResult {
    INSTANCE_LOCK_ACQUIRED = 1,
    INSTANCE_LOCK_HELD_ELSEWHERE = 2,  // another process (or another open of the object here) holds it
    INSTANCE_LOCK_UNAVAILABLE = 3,     // the object was refused or the lock could not be made; errno says why
};

struct InstanceLock {
    int descriptor = -1;  // held while not -1; an open of its own, so closing the region keeps it
};

// Opens the object of the region `region_name` into *region (open_shared_region: checked, not sized)
// and takes the guard on it without waiting. The region stays open whatever the answer, unless the
// open itself failed (descriptor -1, errno kept); the guard is held only with INSTANCE_LOCK_ACQUIRED.
int acquire_instance_lock(const char* region_name, SharedRegion* region, InstanceLock* lock);

// Gives the guard up, if held. The lock lasts while anything of this process still holds the object
// (the region's descriptor or view), so a region kept for a thread that still writes into it keeps
// its guard until the process ends. Safe to call again.
void release_instance_lock(InstanceLock* lock);
