// The main dialog IDD_MAIN as data: its controls in creation and tab order, their ids, captions,
// rectangles in dialog units (x, y, width, height) and styles. Read-only; any thread.
#pragma once

#include "resources/dialog_layout.h"

// create_dialog_from_template gives this to the dialog window as its own item id. dialog_item
// never returns the window itself, since it searches only the window's children.
constexpr int IDD_MAIN = 117;

// The IDC_ ids are what dialog_item and the item accessors take and what WM_COMMAND carries. They
// are distinct, because the lookup returns the first child whose id matches.
constexpr int IDC_PORT = 1014;
constexpr int IDC_PHONE_IP = 1022;
constexpr int IDC_CONNECT = 1025;
constexpr int IDC_AUDIO = 1026;
constexpr int IDC_VIDEO = 1027;
constexpr int IDC_RESOLUTION = 1028;
constexpr int IDC_METHOD_GROUP = 1039;
constexpr int IDC_OUTPUT_GROUP = 1041;
constexpr int IDC_MENU_BUTTON = 1043;
constexpr int IDC_ROTATION = 1044;
// The four method buttons carry the ConnectionMethod values as their ids.
constexpr int IDC_WIFI_CLIENT = 1033;
constexpr int IDC_BLUETOOTH_SERVER = 1034;
constexpr int IDC_WIFI_SERVER = 1035;
constexpr int IDC_USB_CLIENT = 1037;

// Creation order here is also the tab order and the order of the default-focus search, so the
// Phone IP edit is the first candidate. The labels carry id -1 and dialog_item never finds them.
// Group boxes are lowered beneath the other controls once all are made, wherever they stand in
// this list. The resolution list is sorted case-insensitively as entries are added; the rotation
// list keeps the order in which entries are added.
inline constexpr DialogControl main_dialog_controls[] = {
    {-1, CONTROL_STATIC, STYLE_LEFT | STYLE_GROUP, "Phone IP:", {123, 16, 32, 8}},
    {IDC_PHONE_IP, CONTROL_EDIT, STYLE_BORDER | STYLE_TABSTOP | STYLE_AUTOHSCROLL, "", {156, 14, 63, 14}},
    {-1, CONTROL_STATIC, STYLE_LEFT | STYLE_GROUP, "Port:", {138, 32, 19, 8}},
    {IDC_PORT, CONTROL_EDIT, STYLE_BORDER | STYLE_TABSTOP | STYLE_NUMBER | STYLE_AUTOHSCROLL, "", {156, 30, 37, 14}},
    {IDC_CONNECT, CONTROL_PUSH_BUTTON, STYLE_TABSTOP, "Connect", {187, 60, 44, 17}},
    {IDC_AUDIO, CONTROL_AUTO_CHECK_BOX, STYLE_TABSTOP, "Audio", {123, 55, 57, 9}},
    {-1, CONTROL_STATIC, STYLE_CENTER | STYLE_GROUP, "Quillvex Client 1.0 \xC2\xB7 quillvex.example", {7, 143, 231, 8}},
    {IDC_VIDEO, CONTROL_AUTO_CHECK_BOX, STYLE_TABSTOP, "Video", {123, 67, 33, 10}},
    {IDC_WIFI_CLIENT, CONTROL_PUSH_BUTTON, STYLE_TABSTOP, "Connect to Phone (WiFi/LAN)", {7, 7, 108, 22}},
    {IDC_BLUETOOTH_SERVER, CONTROL_PUSH_BUTTON, STYLE_TABSTOP, "Create PC Server (Bluetooth)", {7, 91, 108, 22}},
    {IDC_WIFI_SERVER, CONTROL_PUSH_BUTTON, STYLE_TABSTOP, "Create PC Server (WiFi)", {7, 63, 108, 22}},
    {IDC_USB_CLIENT, CONTROL_PUSH_BUTTON, STYLE_TABSTOP, "Connect to Phone (USB)", {7, 35, 108, 22}},
    {IDC_METHOD_GROUP, CONTROL_GROUP_BOX, 0, "", {119, 3, 119, 81}},
    {IDC_OUTPUT_GROUP, CONTROL_GROUP_BOX, 0, "Webcam Output", {119, 92, 119, 47}},
    {IDC_RESOLUTION, CONTROL_COMBO_BOX, STYLE_DROPDOWNLIST | STYLE_SORT | STYLE_VSCROLL | STYLE_TABSTOP, nullptr,
     {124, 121, 90, 30}},
    {IDC_MENU_BUTTON, CONTROL_PUSH_BUTTON, STYLE_TABSTOP, "...", {7, 124, 27, 14}},
    {IDC_ROTATION, CONTROL_COMBO_BOX, STYLE_DROPDOWNLIST | STYLE_VSCROLL | STYLE_TABSTOP, nullptr, {124, 106, 90, 30}},
};

// The client area is 245 x 158 units; with base units 6 x 13 that is (245 * 6 + 2) / 4 = 368 by
// (158 * 13 + 4) / 8 = 257 pixels. Weight 400 maps to a normal font. The dialog is shown at
// creation and gets a minimize button, and the control count comes from the array size.
inline constexpr DialogTemplate main_dialog_template = {
    IDD_MAIN,
    "Quillvex Client",
    {0, 0, 245, 158},
    "MS Shell Dlg",
    8,
    400,
    true,
    true,
    main_dialog_controls,
    static_cast<int>(sizeof main_dialog_controls / sizeof main_dialog_controls[0]),
};
