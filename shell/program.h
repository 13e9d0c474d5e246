// The program: start-up in its fixed order, the Qt event loop, stop_streaming and the teardown.
//
// Everything here runs on the user-interface thread, which alone writes preview_window. Ending the
// session threads, and what the teardown leaves to one that outlived its wait, belong to
// pipeline/session_stop.h; the program calls it.
//
// run_program is start_program, the event loop, stop_streaming and finish_program in turn; the pieces
// are callable on their own (with a QApplication alive) so the start-up paths can be checked without
// an event loop. The names of the two regions come from the caller: the program's entry gives the
// ones the drivers open, the suites names of their own, so they never touch a running client's.
#pragma once

#include <QPointer>
#include <QWidget>

#include "pipeline/session_stop.h"
#include "platform/instance_lock.h"
#include "platform/shared_memory.h"

struct ClientSettings;

extern QWidget* preview_window;

// The names (without the leading '/') of the two regions a start-up makes. The video region's object
// is also the single-instance guard (instance_lock.h).
struct RegionNames {
    const char* video;
    const char* audio;
};

struct LinkSockets;
struct StreamState;

// What start-up acquired, released by finish_program. The two objects are also reached through the
// globals link_sockets and stream_state, the preview window through preview_window; the windows are
// null again should Qt delete them.
struct ProgramResources {
    InstanceLock instance_lock;
    SharedRegion video_region;
    SharedRegion audio_region;
    LinkSockets* sockets = nullptr;
    StreamState* state = nullptr;
    QPointer<QWidget> dialog;
    QPointer<QWidget> preview;
};

// Start-up up to the event loop: 1 when the loop is to run; 0 when start-up ended early after its
// message (exit code 0), leaving what it made for finish_program. Nothing is written to a region, nor
// is one sized, before the guard has answered; a start-up without the guard never clears a region.
int start_program(const RegionNames& names, ProgramResources* resources);

// The teardown in its order; releases exactly what is there. Resources that a session thread still
// running might touch are left alone.
void finish_program(ProgramResources* resources);

// An output size above 1280 x 960 in either direction becomes 1280 x 960; a width or height of 0 or
// below (a damaged file) becomes the default 320 x 240.
void clamp_output_size(ClientSettings* settings);

// start_program, the event loop, stop_streaming and finish_program, with the application and the
// message boxes in place; returns the exit code.
int execute_program(const RegionNames& names);

// The whole program; returns the exit code.
int run_program(int argc, char** argv, const RegionNames& names);
