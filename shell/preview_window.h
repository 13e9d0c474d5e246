// The preview window "Quillvex Video": hidden at start, shown by the command menu, hidden again when
// closed. It paints the newest frame of the preview surface stretched to its client area and keeps
// the surface told of its client size (0 x 0 while hidden). The drawing thread only posts a notice
// and never waits for this window. Its place and size are those of the outer frame, as the window
// system's title bar and borders are part of what the program asks for.
// User-interface thread only.
#pragma once

#include <cstdint>

class QWidget;

// Creates the hidden window with the outer rectangle (400, 200), 320 x 240, and connects it to the
// preview surface. The caller owns it; deleting it disconnects it.
QWidget* create_preview_window();

// Gives a window made by create_preview_window the outer rectangle x, y, width x height, frame
// included, also before its frame is known: the rectangle is applied again once it is.
void place_preview_window(QWidget* window, int x, int y, int width, int height);

// The window's procedure: WM_CLOSE clears preview_visible and hides the window (1); every other
// message is left to the default handling (0).
intptr_t preview_wnd_proc(QWidget* window, int message, uintptr_t wparam, intptr_t lparam);
