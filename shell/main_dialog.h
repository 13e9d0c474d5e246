// The main dialog "Quillvex Client" and its command handling.
// User-interface thread only.
#pragma once

class QWidget;

// Creates the dialog and shows it at once, with its controls initialised from client_settings.
// Closing it, or Quit in the command menu, ends the event loop with exit code 0.
QWidget* create_main_dialog();

// Makes the four shortcuts act from every window of the program, turned into the dialog's commands.
void install_accelerators(QWidget* dialog);
