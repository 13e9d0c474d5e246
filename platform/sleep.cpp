/*
 * Each sleep first goes to the observer held in an atomic pointer, if one is set, and then the
 * thread sleeps.
 */
#include "platform/sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<SleepObserver> sleep_observer{nullptr};
}

void set_sleep_observer(SleepObserver observer)
{
    sleep_observer.store(observer);
}

void sleep_ms(int ms)
{
    if (SleepObserver observer = sleep_observer.load())
        observer(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
