// Named shared-memory regions that other processes (the two drivers) open by name and read.
//
// A region is created by name, or opened when one of that name exists, then sized, then mapped
// writable as a whole. Opening checks the object and changes nothing in it; sizing is the first step
// that does (its mode, its size), so a caller can decide in between whether it may touch it at all
// (the single-instance guard is taken there). The object lives in the POSIX shared-memory name space
// ("/<name>"), mode 0600, so only the user's own processes reach it: sizing sets an existing region of
// the user's own with another mode to 0600. A newly created region holds only zero bytes. An existing
// region that is smaller than asked for is grown to the size (the new part reads as zero); one that
// cannot be grown is refused, so nothing is ever written past its end. Refused when opened: another
// user's object, one with a second name (a hard link, EMLINK), and anything but a plain object (a
// link, a FIFO, a folder). The name stays after the region is closed, as a driver that holds it open
// keeps reading the same bytes.
//
// The record belongs to its creator; one thread at a time uses it. Failures leave errno set for
// system_error_text.
#pragma once

#include <cstddef>
#include <cstdint>

struct SharedRegion {
    int descriptor = -1;     // the open object; -1 when none
    uint8_t* view = nullptr;  // the writable view of all `bytes`; null when not mapped
    size_t bytes = 0;
};

// Creates or opens the object of the region `name` (without the leading '/') and checks it, leaving
// its mode, size and bytes as they are (a new one is empty). 1 with the descriptor set; 0 with nothing
// open and errno set.
int open_shared_region(const char* name, SharedRegion* region);

// Takes the opened object back to the user (mode 0600) and grows it to at least `bytes`. 1 with
// region->bytes set; 0 after closing the descriptor (set to -1), errno kept.
int size_shared_region(SharedRegion* region, size_t bytes);

// open_shared_region and size_shared_region in one. 1 with the descriptor set; 0 with nothing open
// and errno set.
int create_shared_region(const char* name, size_t bytes, SharedRegion* region);

// Maps the whole region writable into region->view. 1 on success; 0 after closing the descriptor
// (set to -1), errno kept.
int map_shared_view(SharedRegion* region);

// Unmaps the view, if any, and sets it to null.
void unmap_shared_view(SharedRegion* region);
// Closes the descriptor, if any, and sets it to -1. The name and contents remain.
void close_shared_region(SharedRegion* region);
