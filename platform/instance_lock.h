// The single-instance guard: a named lock that one process holds at a time and that the kernel drops
// when the process ends, however it ends, so a crash never blocks the next start.
//
// Backing: an exclusive flock on the object "/<name>" in the POSIX shared-memory name space, the name
// space of the regions it guards, so any two copies that could share a region meet on the same lock
// whatever their environment. The object is the user's own (mode 0600, one link, a regular object);
// another one of that name makes the lock unavailable. The empty object stays after release, as the
// regions do. Only the fact that it is held counts; nothing waits on it. The record belongs to the
// caller; call from one thread.
#pragma once

enum InstanceLockResult {
    INSTANCE_LOCK_ACQUIRED = 1,
    INSTANCE_LOCK_HELD_ELSEWHERE = 2,  // another process (or another record here) holds it
    INSTANCE_LOCK_UNAVAILABLE = 3,     // the lock could not be made; errno says why
};

struct InstanceLock {
    int descriptor = -1;  // held while not -1
};

// Takes the lock `name` without waiting.
int acquire_instance_lock(const char* name, InstanceLock* lock);

// Drops the lock, if held. Safe to call again.
void release_instance_lock(InstanceLock* lock);
