// The accelerator table of the main dialog, as data: four keys that become dialog commands from
// whichever window of the program has the focus. The modifiers must match exactly, so an entry
// without Shift does not fire while Shift is held; keys of the numeric keypad carry
// Qt::KeypadModifier and therefore never match the plus and minus entries, which are the main
// keyboard's keys. The dialog installs them (install_accelerators).
#pragma once

#include <QtCore/qnamespace.h>

constexpr int IDR_ACCELERATORS = 126;

enum AcceleratorCommand {
    ID_ACCEL_AUTOFOCUS = 40001,
    ID_ACCEL_TOGGLE_FLASH = 40002,
    ID_ACCEL_ZOOM_IN = 40003,
    ID_ACCEL_ZOOM_OUT = 40004,
};

struct AcceleratorEntry {
    int command_id;
    Qt::Key key;
    // The same physical key as reported on other layouts; Qt::Key_unknown for none. The main
    // keyboard's plus key reports Key_Plus where '+' is its unshifted character, and Key_Equal where
    // '+' needs Shift (as on US layouts).
    Qt::Key other_key;
    Qt::KeyboardModifiers modifiers;  // exactly these
};

inline constexpr AcceleratorEntry ACCELERATOR_TABLE[] = {
    {ID_ACCEL_AUTOFOCUS, Qt::Key_A, Qt::Key_unknown, Qt::ControlModifier},
    {ID_ACCEL_TOGGLE_FLASH, Qt::Key_L, Qt::Key_unknown, Qt::ControlModifier},
    {ID_ACCEL_ZOOM_IN, Qt::Key_Plus, Qt::Key_Equal, Qt::NoModifier},
    {ID_ACCEL_ZOOM_OUT, Qt::Key_Minus, Qt::Key_unknown, Qt::NoModifier},
};

constexpr int ACCELERATOR_COUNT = sizeof ACCELERATOR_TABLE / sizeof ACCELERATOR_TABLE[0];
