#include "shell/command_menu.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QWidget>

#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "shell/dialog_template.h"
#include "shell/program.h"

namespace {

QAction* run_menu(QMenu* menu, const QPoint& position)
{
    return menu->exec(position);
}

CommandMenuExec menu_exec = run_menu;

struct MenuEntry {
    int id;  // -1 for a separator
    const char* text;
    bool enabled;
};

const MenuEntry menu_entries[] = {
    {ID_MENU_SHOW_OUTPUT, "Show camera output", true},
    {-1, nullptr, false},
    {0, "QuillvexX Commands", false},
    {CMD_AUTOFOCUS, "Auto-Focus (Ctrl+A)", true},
    {CMD_TOGGLE_FLASH, "Toggle Flash LED (Ctrl+L)", true},
    {CMD_ZOOM_IN, "Zoom in (+)", true},
    {CMD_ZOOM_OUT, "Zoom out (-)", true},
    {-1, nullptr, false},
    {ID_MENU_QUIT, "Quit", true},
};

void show_preview()
{
    if (!preview_window)
        return;
    if (!stream_state || stream_state->preview_visible.load() == 0) {
        // The flag comes first, so the first frame drawn after the window shows reaches it.
        if (stream_state)
            stream_state->preview_visible.store(1);
        preview_window->show();
    }
    preview_window->raise();
    preview_window->activateWindow();
}

}  // namespace

void set_command_menu_exec(CommandMenuExec exec)
{
    menu_exec = exec ? exec : run_menu;
}

void show_command_menu(QWidget* dialog)
{
    QPoint position = QCursor::pos();
    QMenu menu(dialog);
    for (const MenuEntry& entry : menu_entries) {
        if (entry.id == -1) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromUtf8(entry.text));
        action->setData(entry.id);
        action->setEnabled(entry.enabled);
    }
    if (dialog)
        dialog->activateWindow();
    QAction* chosen = menu_exec(&menu, position);
    // Only an entry of this menu that can be chosen counts; a dismissed menu gives none.
    int id = chosen && chosen->isEnabled() && !chosen->isSeparator() && menu.actions().contains(chosen)
                 ? chosen->data().toInt()
                 : 0;
    switch (id) {
    case ID_MENU_SHOW_OUTPUT:
        show_preview();
        break;
    case CMD_AUTOFOCUS:
    case CMD_TOGGLE_FLASH:
    case CMD_ZOOM_IN:
    case CMD_ZOOM_OUT:
        queue_phone_command(id);
        break;
    case ID_MENU_QUIT:
        // The dialog answers by ending the event loop; it stays on the screen meanwhile.
        send_dialog_message(dialog, WM_DESTROY, 0, 0);
        break;
    default:
        break;
    }
}
