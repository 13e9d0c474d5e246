// The command menu of the main dialog: show the preview, the four phone commands, Quit.
// User-interface thread only. The menu is made anew on every call and destroyed after it.
#pragma once

class QAction;
class QMenu;
class QPoint;
class QWidget;

constexpr int ID_MENU_QUIT = 1;
constexpr int ID_MENU_SHOW_OUTPUT = 2;

// Runs the menu at the cursor with the dialog as owner and acts on the chosen entry.
void show_command_menu(QWidget* dialog);

// How the menu is run: returns the chosen action, or null when the menu was dismissed. The default
// runs the menu's own event loop at the given screen position; tests put a chooser in its place.
using CommandMenuExec = QAction* (*)(QMenu* menu, const QPoint& position);
// Null restores the default.
void set_command_menu_exec(CommandMenuExec exec);
