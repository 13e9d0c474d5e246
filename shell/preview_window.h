// The preview window "Quillvex Video": hidden at start, shown by the command menu, hidden again when
// closed. It paints the newest frame of the preview surface stretched to its client area and keeps
// the surface told of its client size (0 x 0 while hidden). The drawing thread only posts a notice and never waits for this window.
// User-interface thread only.
#pragma once

#include <cstdint>

class QWidget;

// Creates the hidden window at (400, 200), 320 x 240, and connects it to the preview surface.
// The caller owns it; deleting it disconnects it.
QWidget* create_preview_window();

// The window's procedure: WM_CLOSE clears preview_visible and hides the window (1); every other
// message is left to the default handling (0).
intptr_t preview_wnd_proc(QWidget* window, int message, uintptr_t wparam, intptr_t lparam);
