// The Qt side of the message boxes of platform/message_box.h.
//
// A box asked for on the user-interface thread is a modal QMessageBox there. A box asked for on any
// other thread (a session thread) is handed to the user-interface thread and shown there without an
// owner and without modality, so the dialog goes on working; the asking thread stays blocked until the
// user closes the box or Stop dismisses it, which closes it. Every box is wide enough for its caption
// to be read whole in a title bar beside the window's buttons. Install and remove on the
// user-interface thread, with the QApplication alive.
#pragma once

void install_qt_message_boxes();

// Closes every box still open, lets every thread still waiting for one go on, and restores the
// standard-error default. Call before the QApplication goes away.
void remove_qt_message_boxes();
