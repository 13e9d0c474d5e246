// Sleeping for the session threads; any thread may call it.
//
// A test may install an observer that is told of every sleep before it happens, so the pacing of a
// thread (the display ring's pace, the accept loops' poll) is checked by what the thread asked for
// rather than by timing it. The observer runs on the sleeping thread and must be thread-safe.
#pragma once

using SleepObserver = void (*)(int ms);

// Installs `observer` (null removes it). Any thread; takes effect for the next sleep.
void set_sleep_observer(SleepObserver observer);

// Tells the observer, if any, then sleeps `ms` milliseconds.
void sleep_ms(int ms);
