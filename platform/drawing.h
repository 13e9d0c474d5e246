// Start and end of the drawing facility that presentation uses (our own transform code; it needs no
// global start-up work, but keeps the start-up contract: a token, and a status where 0 is success).
// User-interface thread only, once per run.
#pragma once

#include <cstdint>

// 0 on success with a non-zero token; any other status is a failure.
int start_drawing(uintptr_t* token);
void stop_drawing(uintptr_t token);

// Lets a test make the next start_drawing fail with the given status (0 restores success).
void set_drawing_start_status_for_test(int status);
