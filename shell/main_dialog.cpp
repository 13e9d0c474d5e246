#include "shell/main_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWindow>

#include <climits>
#include <cstring>

#include "link/link_sockets.h"
#include "link/usb_link.h"
#include "pipeline/audio_session.h"
#include "pipeline/frame_transform.h"
#include "pipeline/session_stop.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/message_box.h"
#include "platform/text_scan.h"
#include "shell/command_menu.h"
#include "shell/program.h"
#include "shell/settings_file.h"

QWidget* resolution_tooltip = nullptr;

// The method buttons' ids are the methods themselves: a click hands its id on as the method.
static_assert(IDC_WIFI_CLIENT == METHOD_WIFI_CLIENT && IDC_BLUETOOTH_SERVER == METHOD_BLUETOOTH_SERVER &&
              IDC_WIFI_SERVER == METHOD_WIFI_SERVER && IDC_USB_CLIENT == METHOD_USB_CLIENT);

namespace {

struct Resolution {
    const char* text;
    int16_t width;
    int16_t height;
};

// The four shorter texts begin with a blank, which sorts before every digit: the sorted list keeps
// this order, so a position in the list is a row here.
const Resolution resolutions[] = {
    {" 320x240p", 320, 240}, {" 480x360p", 480, 360}, {" 640x480p", 640, 480},
    {" 960x720p", 960, 720}, {"1280x960p", 1280, 960},
};

const char* const rotation_texts[] = {
    "No Rotation", "Rotate +90deg & Crop", "Rotate -90deg & Crop", "Rotate +90deg & Fit", "Rotate -90deg & Fit",
};

struct MethodPresentation {
    int method;
    bool address_enabled;
    bool port_enabled;
    bool boxes_enabled;
    const char* connect_caption;
    const char* group_title;
};

const MethodPresentation method_table[] = {
    {METHOD_WIFI_CLIENT, true, true, true, "Connect", "WiFi"},
    {METHOD_USB_CLIENT, false, true, true, "Connect", "USB"},
    {METHOD_WIFI_SERVER, false, true, false, "Start", "Server"},
    {METHOD_BLUETOOTH_SERVER, false, false, false, "Prepare", "Bluetooth"},
};

const MethodPresentation* method_presentation(int method)
{
    for (const MethodPresentation& row : method_table)
        if (row.method == method)
            return &row;
    return nullptr;
}

// The buttons and boxes that a session disables and Stop enables again, in that order.
const int session_locked_items[] = {
    METHOD_WIFI_CLIENT, METHOD_BLUETOOTH_SERVER, METHOD_USB_CLIENT, METHOD_WIFI_SERVER, IDC_AUDIO, IDC_VIDEO,
};

const char* const WRONG_ADDRESS_TEXT = "You must enter the correct IP address (and port) to connect to.";
const char* const NOTHING_WANTED_TEXT = "Both audio and video are disabled!";

constexpr int TOOLTIP_HIDE_MS = 30000;
constexpr int TOOLTIP_MAX_WIDTH = 600;

// Set while a Connect or a Stop runs: a press of Connect from inside one of its message boxes must
// not start a second one nested in the first.
bool connect_in_progress = false;

void show_error(const char* text)
{
    show_message_box(text, "Error", MESSAGE_ICON_WARNING);
}

// Decimal text to a number as the runtime's conversion reads it (blanks, a sign, the leading digits),
// held within the int range instead of overflowing.
int text_to_int(const char* text)
{
    return scan_decimal(text).saturated;
}

// Copies at most capacity - 1 bytes of the control's text and ends it with a zero.
void read_item_text(QWidget* dialog, int id, char* buffer, size_t capacity)
{
    QByteArray text = item_text(dialog, id).toUtf8();
    size_t length = static_cast<size_t>(text.size());
    if (length > capacity - 1)
        length = capacity - 1;
    std::memcpy(buffer, text.constData(), length);
    buffer[length] = '\0';
}

// A caption that must be seen while the user-interface thread blocks.
void set_caption_now(QWidget* dialog, const char* caption)
{
    set_item_text(dialog, IDC_CONNECT, caption);
    if (QWidget* button = dialog_item(dialog, IDC_CONNECT))
        button->repaint();
}

void apply_method(QWidget* dialog, int method)
{
    const MethodPresentation* row = method_presentation(method);
    if (!row)
        return;
    client_settings.connection_method = method;
    publish_client_settings();
    enable_item(dialog, IDC_PHONE_IP, row->address_enabled);
    enable_item(dialog, IDC_PORT, row->port_enabled);
    enable_item(dialog, IDC_AUDIO, row->boxes_enabled);
    enable_item(dialog, IDC_VIDEO, row->boxes_enabled);
    set_item_text(dialog, IDC_CONNECT, row->connect_caption);
    set_item_text(dialog, IDC_METHOD_GROUP, row->group_title);
}

void run_stop(QWidget* dialog)
{
    set_caption_now(dialog, "Please wait");
    stop_streaming();
    for (int id : session_locked_items)
        enable_item(dialog, id, true);
    send_dialog_message(dialog, WM_COMMAND, make_command_wparam(client_settings.connection_method, 0), 0);
}

void run_connect(QWidget* dialog)
{
    if (video_running.load() || audio_running.load()) {
        run_stop(dialog);
        return;
    }
    char target[16] = {};
    int socket = -1;
    bool video_wanted = true;
    bool audio_wanted = false;
    // The port text; the USB preparation then uses it as its work buffer.
    char text_buffer[USB_LINE_BUFFER_CHARS];

    read_item_text(dialog, IDC_PHONE_IP, client_settings.phone_ip, sizeof client_settings.phone_ip);
    read_item_text(dialog, IDC_PORT, text_buffer, sizeof text_buffer);
    client_settings.phone_port = text_to_int(text_buffer);
    publish_client_settings();
    settings_file(false);

    int method = client_settings.connection_method;
    if (method == METHOD_USB_CLIENT || method == METHOD_WIFI_CLIENT) {
        if (method == METHOD_USB_CLIENT) {
            if (prepare_usb_link(text_buffer, client_settings.phone_port) != USB_DEVICE_READY)
                return;
            std::strcpy(target, "127.0.0.1");
        } else {
            std::memcpy(target, client_settings.phone_ip, sizeof target);
        }
        // A port above 65535 would connect to its low 16 bits, a port the user did not ask for.
        if (std::strlen(target) < 7 || client_settings.phone_port < 1024 || client_settings.phone_port > 65535) {
            show_error(WRONG_ADDRESS_TEXT);
            return;
        }
        audio_wanted = item_checked(dialog, IDC_AUDIO);
        video_wanted = item_checked(dialog, IDC_VIDEO);
        if (!audio_wanted && !video_wanted) {
            show_error(NOTHING_WANTED_TEXT);
            return;
        }
        set_caption_now(dialog, "Please wait");
        socket = connect_to_phone(target, client_settings.phone_port);
        if (socket == -1) {
            set_item_text(dialog, IDC_CONNECT, "Connect");
            return;
        }
    }

    set_item_text(dialog, IDC_CONNECT, "Stop");
    for (int id : session_locked_items)
        enable_item(dialog, id, false);
    if (video_wanted) {
        video_thread_handle = start_video_thread(socket);
        if (!audio_wanted)
            return;
        socket = connect_to_phone(target, client_settings.phone_port);
    }
    if (audio_wanted && socket != -1)
        audio_thread_handle = start_audio_thread(socket);
}

void resolution_command(QWidget* dialog, int notification)
{
    if (notification != CBN_SELCHANGE) {
        if (resolution_tooltip)
            popup_tooltip(resolution_tooltip);
        return;
    }
    int position = list_selection(dialog, IDC_RESOLUTION);
    if (position >= 0 && position < static_cast<int>(std::size(resolutions))) {
        client_settings.output_width = resolutions[position].width;
        client_settings.output_height = resolutions[position].height;
        publish_client_settings();
    }
    settings_file(false);
}

void rotation_command(QWidget* dialog, int notification)
{
    if (notification != CBN_SELCHANGE)
        return;
    int position = list_selection(dialog, IDC_ROTATION);
    if (stream_state && position >= ROTATE_NONE && position <= ROTATE_MINUS90_FIT)
        set_rotation(stream_state, position);
}

int shortcut_phone_command(int id)
{
    switch (id) {
    case ID_ACCEL_AUTOFOCUS: return CMD_AUTOFOCUS;
    case ID_ACCEL_TOGGLE_FLASH: return CMD_TOGGLE_FLASH;
    case ID_ACCEL_ZOOM_IN: return CMD_ZOOM_IN;
    case ID_ACCEL_ZOOM_OUT: return CMD_ZOOM_OUT;
    default: return 0;
    }
}

void init_dialog(QWidget* dialog)
{
    for (const Resolution& resolution : resolutions)
        list_add_string(dialog, IDC_RESOLUTION, resolution.text);
    // Only the width is compared; a width none of the five selects no entry, and the loaded size
    // stays in force until the user chooses one.
    int selected = -1;
    for (int i = 0; i < static_cast<int>(std::size(resolutions)); i++)
        if (resolutions[i].width == client_settings.output_width)
            selected = i;
    list_set_selection(dialog, IDC_RESOLUTION, selected);
    resolution_tooltip = create_resolution_tooltip(dialog_item(dialog, IDC_RESOLUTION));

    for (const char* text : rotation_texts)
        list_add_string(dialog, IDC_ROTATION, text);
    list_set_selection(dialog, IDC_ROTATION, ROTATE_NONE);

    set_item_text(dialog, IDC_PORT, QString::number(client_settings.phone_port));
    set_item_text(dialog, IDC_PHONE_IP, QString::fromUtf8(client_settings.phone_ip));
    set_item_checked(dialog, IDC_VIDEO, true);

    // A saved method that is none of the four would select nothing and could even name another
    // command of this dialog; it is taken for the default method.
    if (!method_presentation(client_settings.connection_method))
        client_settings.connection_method = METHOD_WIFI_CLIENT;
    publish_client_settings();
    send_dialog_message(dialog, WM_COMMAND, make_command_wparam(client_settings.connection_method, 0), 0);
}

void command(QWidget* dialog, uintptr_t wparam)
{
    int id = command_id(wparam);
    int notification = command_notification(wparam);
    switch (id) {
    case METHOD_WIFI_CLIENT:
    case METHOD_BLUETOOTH_SERVER:
    case METHOD_WIFI_SERVER:
    case METHOD_USB_CLIENT:
        apply_method(dialog, id);
        break;
    case IDC_CONNECT:
        if (connect_in_progress)
            break;
        connect_in_progress = true;
        run_connect(dialog);
        connect_in_progress = false;
        break;
    case IDC_RESOLUTION:
        resolution_command(dialog, notification);
        break;
    case IDC_ROTATION:
        rotation_command(dialog, notification);
        break;
    case IDC_MENU_BUTTON:
        show_command_menu(dialog);
        break;
    case ID_ACCEL_AUTOFOCUS:
    case ID_ACCEL_TOGGLE_FLASH:
    case ID_ACCEL_ZOOM_IN:
    case ID_ACCEL_ZOOM_OUT:
        queue_phone_command(shortcut_phone_command(id));
        break;
    default:
        break;
    }
}

// An entry of the accelerator table whose key and exact modifiers (Shift, Ctrl, Alt, Meta and the
// keypad) the press has; 0 for none.
int accelerator_command(const QKeyEvent* key)
{
    const Qt::KeyboardModifiers compared =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier;
    for (const AcceleratorEntry& entry : ACCELERATOR_TABLE) {
        bool same_key = key->key() == entry.key || (entry.other_key != Qt::Key_unknown && key->key() == entry.other_key);
        if (same_key && (key->modifiers() & compared) == entry.modifiers)
            return entry.command_id;
    }
    return 0;
}

bool is_arrow_key(int key)
{
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}

// Sees every key press of the program before the focused control does.
class AcceleratorFilter : public QObject {
public:
    explicit AcceleratorFilter(QWidget* main_dialog) : QObject(main_dialog), dialog(main_dialog) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || !dialog)
            return false;
        // An open menu or a modal box has its own keyboard handling.
        if (QApplication::activePopupWidget() || QApplication::activeModalWidget())
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (int command_id = accelerator_command(key)) {
            send_dialog_message(dialog, WM_COMMAND, make_command_wparam(command_id, 1), 0);
            return true;
        }
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
            return belongs_to_dialog(watched);
        // A button or box would take an arrow key as a move to its neighbour; the edits and lists
        // keep theirs for the caret and the selection.
        if (is_arrow_key(key->key()) && qobject_cast<QAbstractButton*>(watched))
            return belongs_to_dialog(watched);
        return false;
    }

private:
    bool belongs_to_dialog(QObject* watched) const
    {
        if (auto* widget = qobject_cast<QWidget*>(watched))
            return widget->window() == dialog;
        if (auto* window = qobject_cast<QWindow*>(watched))
            return window == dialog->windowHandle();
        return false;
    }

    QPointer<QWidget> dialog;
};

// The widget of this program that a click at the screen point reaches when the tooltip is not
// there: the topmost other window at the point and its control there; null for none.
QWidget* control_beneath(const QWindow* tooltip, QPoint global)
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        QWindow* window = *it;
        if (window == tooltip || !window->isVisible() || (window->flags() & Qt::WindowTransparentForInput) ||
            !window->geometry().contains(global))
            continue;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->windowHandle() != window)
                continue;
            QWidget* control = top->childAt(top->mapFromGlobal(global));
            return control ? control : top;
        }
        return nullptr;
    }
    return nullptr;
}

// The notes window: shown at once, hidden after 30 s or when the mouse leaves the list. It never
// takes a click: the window system is told to pass input through, and a click that still arrives
// goes on to the control beneath, so notes that pop up over Connect never swallow its press.
class NotesTooltip : public QLabel {
public:
    explicit NotesTooltip(QWidget* list)
        : QLabel(list, Qt::ToolTip | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus)
    {
        setText(resolution_notes_text());
        setForegroundRole(QPalette::ToolTipText);
        setBackgroundRole(QPalette::ToolTipBase);
        setAutoFillBackground(true);
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setMargin(3);
        setWordWrap(true);
        QFontMetrics metrics(font());
        QRect text_rect =
            metrics.boundingRect(QRect(0, 0, TOOLTIP_MAX_WIDTH, 100000), Qt::TextWordWrap | Qt::AlignLeft, text());
        int border = 2 * (margin() + frameWidth());
        setFixedSize(text_rect.width() + border + 1, text_rect.height() + border);
        hide_timer.setObjectName("notes hide timer");
        hide_timer.setSingleShot(true);
        connect(&hide_timer, &QTimer::timeout, this, &QWidget::hide);
        list->installEventFilter(this);
    }

    ~NotesTooltip() override
    {
        if (resolution_tooltip == this)
            resolution_tooltip = nullptr;
    }

    void popup()
    {
        // Below the mouse, kept on its screen as a tooltip is.
        QPoint cursor = QCursor::pos();
        QPoint at = cursor + QPoint(0, 20);
        if (QScreen* screen = QGuiApplication::screenAt(cursor)) {
            QRect area = screen->availableGeometry();
            if (at.x() + width() > area.right())
                at.setX(qMax(area.left(), area.right() - width()));
            if (at.y() + height() > area.bottom())
                at.setY(qMax(area.top(), cursor.y() - height() - 4));
        }
        move(at);
        show();
        hide_timer.start(TOOLTIP_HIDE_MS);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Enter)
            popup();
        else if (event->type() == QEvent::Leave)
            hide();
        return false;
    }

    bool event(QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            pass_on(static_cast<QMouseEvent*>(event));
            return true;
        default:
            return QLabel::event(event);
        }
    }

private:
    // A press picks the control beneath; the moves and the release of that press go to the same
    // control, as they would had it taken the press itself.
    void pass_on(const QMouseEvent* event)
    {
        QPoint global = event->globalPosition().toPoint();
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick || !receiver)
            receiver = control_beneath(windowHandle(), global);
        QPointer<QWidget> target = receiver;
        if (event->buttons() == Qt::NoButton)
            receiver = nullptr;
        if (!target)
            return;
        // What a modal window blocks stays blocked.
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && target->window() != modal)
            return;
        QMouseEvent passed(event->type(), target->mapFromGlobal(event->globalPosition()),
                           target->window()->mapFromGlobal(event->globalPosition()), event->globalPosition(),
                           event->button(), event->buttons(), event->modifiers(), event->pointingDevice());
        QApplication::sendEvent(target, &passed);
    }

    QTimer hide_timer{this};  // a child, so what the notes wait for can be seen from outside
    QPointer<QWidget> receiver;
};

}  // namespace

QString resolution_notes_text()
{
    const QString mark = QString(QChar(0x00BB)) + " ";
    return QStringList{
        "Notes:",
        mark + "Please ensure 320x240 works before trying other options.",
        mark + "You must restart programs using the Quillvex Webcam for changes to take effect.",
        mark + "640x480 is the recommended option for general use.",
        mark + "Higher resolutions will use a lot of CPU (and battery) both on computer and phone!",
        mark + "Video from phone is scaled if necessary, as your phone may not support these exact options.",
    }.join("\n");
}

QWidget* create_resolution_tooltip(QWidget* list)
{
    if (!list)
        return nullptr;
    return new NotesTooltip(list);
}

void popup_tooltip(QWidget* tooltip)
{
    if (auto* notes = dynamic_cast<NotesTooltip*>(tooltip))
        notes->popup();
}

intptr_t main_dialog_proc(QWidget* dialog, int message, uintptr_t wparam, intptr_t)
{
    switch (message) {
    case WM_INITDIALOG:
        init_dialog(dialog);
        return 1;
    case WM_COMMAND:
        command(dialog, wparam);
        return 1;
    case WM_CLOSE:
        destroy_dialog(dialog);
        return 1;
    case WM_DESTROY:
        QCoreApplication::exit(0);
        return 1;
    case WM_RBUTTONDOWN:
        show_command_menu(dialog);
        return 1;
    default:
        return 0;
    }
}

QWidget* create_main_dialog()
{
    return create_dialog_from_template(main_dialog_template, main_dialog_proc);
}

void install_accelerators(QWidget* dialog)
{
    qApp->installEventFilter(new AcceleratorFilter(dialog));
}
