// The program: start-up in its fixed order, the Qt event loop, stop_streaming and the teardown.
//
// Everything here runs on the user-interface thread. The globals are written by that thread only:
// the dialog's Connect stores the handles of the threads it starts; stop_streaming waits for them,
// releases them and sets them back to null.
#pragma once

class QWidget;
struct ThreadHandle;

extern ThreadHandle* video_thread_handle;
extern ThreadHandle* audio_thread_handle;
extern QWidget* preview_window;

// Bound of the wait for each session thread in stop_streaming.
constexpr int SESSION_STOP_WAIT_MS = 10000;

// Clears both running flags, wakes both session threads, waits for each at most
// SESSION_STOP_WAIT_MS, releases their handles.
void stop_streaming();

// The whole program; returns the exit code.
int run_program(int argc, char** argv);
