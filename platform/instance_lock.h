// The single-instance guard: a named lock that one process of the user holds at a time and that the
// kernel drops when the process ends, however it ends, so a crash never blocks the next start.
//
// Backing: an exclusive flock on "<name>.lock" in $XDG_RUNTIME_DIR (the user's private run-time
// folder); where that folder is not set, a unix socket bound to the abstract name "<name>.<uid>".
// Only the fact that it is held counts; nothing waits on it. The record belongs to the caller; call
// from one thread.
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
