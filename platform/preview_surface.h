// The preview surface: how frames and the window placement pass from the drawing thread to the
// preview window that the user-interface thread owns, with no thread ever waiting for the other.
//
// Frames go through three buffers: the drawing thread fills the back one and publishes it; the
// user-interface thread acquires the newest published one to paint. Locks are held only for a swap of
// pointers. The client size is set by the user-interface thread when the window is shown or resized,
// and read by the drawing thread for every frame. A placement request (a session start moves and
// sizes the window) is stored and announced; the shell applies it on its own thread.
//
// Drawing side (one drawing thread at a time): preview_client_size, preview_back_buffer,
// publish_preview_frame, request_preview_placement.
// User-interface side: set_preview_client_size, acquire_preview_frame, take_preview_placement,
// install_preview_notify.
#pragma once

#include <cstdint>

struct PreviewPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

using PreviewNotify = void (*)();

// Called (from the drawing thread) after a frame is published or a placement requested; they must not
// wait for the user-interface thread. Null for none.
void install_preview_notify(PreviewNotify frame_ready, PreviewNotify placement_requested);
// Replaces only the placement notification, leaving the frame one as it is.
void install_preview_placement_notify(PreviewNotify placement_requested);

void set_preview_client_size(int width, int height);
void preview_client_size(int* width, int* height);

// A buffer of width x height BGR24 pixels, top row first, rows without padding; null when it cannot
// be had. Reallocated only when the size changes.
uint8_t* preview_back_buffer(int width, int height);
void publish_preview_frame();

// The newest published frame, valid until the next call; 0 when none was ever published.
int acquire_preview_frame(const uint8_t** pixels, int* width, int* height);

void request_preview_placement(int x, int y, int width, int height);
// 1 and the newest request when one waits since the last call, else 0.
int take_preview_placement(PreviewPlacement* placement);

// Drops every buffer and request; for the teardown and for tests.
void reset_preview_surface();
