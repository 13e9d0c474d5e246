// The types of a dialog template held as data: the controls with their ids, kinds, styles, captions
// and rectangles in dialog units. Plain constant data, read-only; any thread. The shell's dialog
// manager (shell/dialog_template.h) builds dialogs from them.
#pragma once

enum ControlKind {
    CONTROL_STATIC,
    CONTROL_EDIT,
    CONTROL_PUSH_BUTTON,
    CONTROL_AUTO_CHECK_BOX,
    CONTROL_GROUP_BOX,
    CONTROL_COMBO_BOX,
};

// Styles that the controls use; every control is a visible child.
enum ControlStyle : unsigned {
    STYLE_GROUP = 1u << 0,
    STYLE_TABSTOP = 1u << 1,
    STYLE_BORDER = 1u << 2,
    STYLE_VSCROLL = 1u << 3,
    STYLE_LEFT = 1u << 4,            // static text aligned left
    STYLE_CENTER = 1u << 5,          // static text centred
    STYLE_NUMBER = 1u << 6,          // edit: only digits can be typed
    STYLE_AUTOHSCROLL = 1u << 7,     // edit: scrolls as the text grows
    STYLE_DROPDOWNLIST = 1u << 8,    // combo box: a list without an edit field
    STYLE_SORT = 1u << 9,            // combo box: entries are kept sorted
};

struct DialogRect {
    int x, y, width, height;  // dialog units
};

struct DialogControl {
    int id;  // -1 for controls that are never addressed
    ControlKind kind;
    unsigned styles;
    const char* caption;
    DialogRect rect;  // for a combo box the height includes its dropped-down list
};

struct DialogTemplate {
    int id;
    const char* title;
    DialogRect rect;
    const char* font_name;
    int font_points;
    int font_weight;
    bool visible;  // shown as soon as it is created
    bool minimize_box;
    const DialogControl* controls;  // in creation (and tab) order
    int control_count;
};
