// The command menu of the main dialog. User-interface thread only.
#pragma once

class QWidget;

// Runs the menu at the cursor with the dialog as owner and acts on the chosen entry.
void show_command_menu(QWidget* dialog);
