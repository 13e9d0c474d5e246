// Sleeping and yielding for the session threads; any thread may call them.
#pragma once

#include <chrono>
#include <thread>

inline void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline void yield_thread()
{
    std::this_thread::yield();
}
