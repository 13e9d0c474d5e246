#include "shell/command_menu.h"

// Interim: the menu comes with the dialog.
void show_command_menu(QWidget*)
{
}
