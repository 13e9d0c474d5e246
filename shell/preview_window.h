// The preview window "Quillvex Video": hidden at start, shown by the command menu, hidden again
// when closed; it paints the frames of the preview surface. User-interface thread only.
#pragma once

class QWidget;

// Creates the hidden window at (400, 200), 320 x 240, and connects it to the preview surface.
QWidget* create_preview_window();
