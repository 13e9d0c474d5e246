/*
 * Keeps one settings record behind a mutex: setting replaces it whole, and reading returns a copy
 * made under the same lock.
 */
#include "pipeline/session_settings.h"

#include <mutex>

namespace {

std::mutex settings_lock;
SessionSettings current;

}  // namespace

void set_session_settings(const SessionSettings& settings)
{
    std::lock_guard<std::mutex> guard(settings_lock);
    current = settings;
}

SessionSettings session_settings()
{
    std::lock_guard<std::mutex> guard(settings_lock);
    return current;
}
