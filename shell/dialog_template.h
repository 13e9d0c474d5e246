// Dialogs built from a template held as data, and the small dialog manager that runs them.
//
// A template lists the controls with their ids, captions, rectangles in dialog units and styles.
// `create_dialog_from_template` maps the rectangles to pixels through the dialog font's base units,
// creates the controls, hands the dialog procedure WM_INITDIALOG and shows the dialog. From then on
// every user action on a control reaches the procedure as WM_COMMAND (id in the low word of wparam,
// the notification in the high word); a right click on the dialog where no control takes it arrives
// as WM_RBUTTONDOWN, the close box as WM_CLOSE. Controls are reached by id with the helpers below.
// User-interface thread only. The dialog owns its controls; the caller owns the dialog.
#pragma once

#include <cstdint>

#include "resources/dialog_layout.h"

class QFont;
class QString;
class QWidget;

// Messages and notifications of a dialog procedure.
enum DialogMessage {
    WM_DESTROY = 0x0002,
    WM_CLOSE = 0x0010,
    WM_INITDIALOG = 0x0110,
    WM_COMMAND = 0x0111,
    WM_RBUTTONDOWN = 0x0204,
};

enum ControlNotification {
    BN_CLICKED = 0,
    CBN_SELCHANGE = 1,
    CBN_SETFOCUS = 3,
    CBN_KILLFOCUS = 4,
    CBN_DROPDOWN = 7,
    CBN_CLOSEUP = 8,
    CBN_SELENDOK = 9,
    CBN_SELENDCANCEL = 10,
};

constexpr uintptr_t make_command_wparam(int id, int notification)
{
    return (static_cast<uintptr_t>(static_cast<uint16_t>(notification)) << 16) | static_cast<uint16_t>(id);
}
constexpr int command_id(uintptr_t wparam)
{
    return static_cast<int>(wparam & 0xFFFF);
}
constexpr int command_notification(uintptr_t wparam)
{
    return static_cast<int>((wparam >> 16) & 0xFFFF);
}

// Returns 1 for a message it handled, 0 to leave it to the dialog manager.
using DialogProc = intptr_t (*)(QWidget* dialog, int message, uintptr_t wparam, intptr_t lparam);

struct DialogBaseUnits {
    int x;  // average character width in pixels
    int y;  // character height in pixels
};

// The base units of a font: the average width of the 52 Latin letters, rounded, and the height.
DialogBaseUnits dialog_base_units(const QFont& font);
int dialog_units_to_pixels_x(int units, DialogBaseUnits base);
int dialog_units_to_pixels_y(int units, DialogBaseUnits base);

// The font a template names, as this platform has it: its own user-interface family for the
// shell's font, at the template's size.
QFont dialog_font(const DialogTemplate& dialog_template);

// Creates the top-level dialog without owner, runs WM_INITDIALOG and shows it when the template
// says so.
QWidget* create_dialog_from_template(const DialogTemplate& dialog_template, DialogProc proc);

// Sends a message to the dialog's procedure, as the dialog manager does.
intptr_t send_dialog_message(QWidget* dialog, int message, uintptr_t wparam, intptr_t lparam);

// Ends the dialog: it disappears and its procedure gets WM_DESTROY. The widget itself stays for its
// owner to delete.
void destroy_dialog(QWidget* dialog);

// Controls by id; null or no effect for an id that the dialog has not.
QWidget* dialog_item(QWidget* dialog, int id);
int dialog_item_id(const QWidget* control);
void set_item_text(QWidget* dialog, int id, const QString& text);
QString item_text(QWidget* dialog, int id);
void enable_item(QWidget* dialog, int id, bool enabled);
bool item_enabled(QWidget* dialog, int id);
void set_item_checked(QWidget* dialog, int id, bool checked);
bool item_checked(QWidget* dialog, int id);
// Combo boxes: add keeps a sorted list sorted; select -1 clears; selection is -1 when none.
void list_add_string(QWidget* dialog, int id, const QString& text);
void list_set_selection(QWidget* dialog, int id, int position);
int list_selection(QWidget* dialog, int id);
