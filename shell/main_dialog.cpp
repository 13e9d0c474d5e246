#include "shell/main_dialog.h"

#include <QApplication>
#include <QWidget>

// Interim dialog until the real one is built: a window whose closing ends the program.
QWidget* create_main_dialog()
{
    auto* dialog = new QWidget;
    dialog->setWindowTitle("Quillvex Client");
    dialog->setAttribute(Qt::WA_QuitOnClose, true);
    dialog->show();
    return dialog;
}

void install_accelerators(QWidget*)
{
}
