/*
 * Hands out increasing non-zero tokens from one atomic counter, unless a test forced a non-zero
 * status; stopping ignores the token.
 */
#include "platform/drawing.h"

#include <atomic>

namespace {
std::atomic<int> forced_status{0};
std::atomic<uintptr_t> next_token{1};
}  // namespace

int start_drawing(uintptr_t* token)
{
    int status = forced_status.load();
    if (status != 0) {
        *token = 0;
        return status;
    }
    *token = next_token.fetch_add(1);
    return 0;
}

void stop_drawing(uintptr_t token)
{
    (void)token;
}

void set_drawing_start_status_for_test(int status)
{
    forced_status.store(status);
}
