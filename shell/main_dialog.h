// The main dialog "Quillvex Client" (IDD_MAIN) and its command handling: the method table,
// Connect and Stop, the resolution and rotation lists, the shortcuts, the command menu and closing.
//
// User-interface thread only. The blocking steps of Connect (the USB preparation, one or two
// connections) and of Stop (waiting for the session threads) run on that thread, as the dialog's
// state machine expects. The session threads never touch the dialog; it learns of a running session
// only through video_running and audio_running.
#pragma once

#include <cstdint>

#include "resources/accelerators.h"
#include "resources/main_dialog_template.h"
#include "shell/dialog_template.h"

class QString;
class QWidget;

// The notes window of the resolution list, made by create_resolution_tooltip; null until then.
extern QWidget* resolution_tooltip;

// Creates the dialog from IDD_MAIN and shows it at once, with its controls initialised from
// client_settings. Closing it, or Quit in the command menu, ends the event loop with exit code 0.
QWidget* create_main_dialog();

// The dialog procedure: 1 for the messages it handles (WM_INITDIALOG, WM_COMMAND, WM_CLOSE,
// WM_DESTROY, WM_RBUTTONDOWN), 0 for the rest.
intptr_t main_dialog_proc(QWidget* dialog, int message, uintptr_t wparam, intptr_t lparam);

// Makes the four shortcuts act from every window of the program, turned into the dialog's commands
// before any control sees the key; neither Tab nor the arrow keys move the focus among the dialog's
// controls (the edits and lists still take the arrows for their caret and selection).
void install_accelerators(QWidget* dialog);

// A tooltip for the list that shows at once when the mouse rests on it and hides after 30 s, when
// its child timer "notes hide timer" runs out. It takes no click: a click on it reaches the control
// beneath.
QWidget* create_resolution_tooltip(QWidget* list);
// Shows the tooltip at once at the mouse position, for 30 s.
void popup_tooltip(QWidget* tooltip);

// The notes text of the resolution tooltip.
QString resolution_notes_text();
