#include "shell/preview_window.h"

#include <QWidget>

// Interim preview window until the real one is built.
QWidget* create_preview_window()
{
    auto* window = new QWidget;
    window->setWindowTitle("Quillvex Video");
    window->setGeometry(400, 200, 320, 240);
    return window;
}
