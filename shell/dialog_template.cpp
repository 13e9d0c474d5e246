/*
 * Builds a Qt top-level window and its child controls from a DialogTemplate, and passes user
 * actions to one procedure as message codes: WM_INITDIALOG, WM_COMMAND with the control id and a
 * notification, WM_CLOSE and WM_RBUTTONDOWN. Each control carries its template id in a dynamic
 * property, which dialog_item matches among the window's direct children. The item accessors all
 * go through that lookup and do nothing, or return an empty or negative value, when no control
 * matches. Positions and sizes are converted from dialog units to pixels with base units measured
 * from the dialog's font. Combo-box changes made through the accessors are quiet, so the procedure
 * hears only of selections made by the user.
 */
#include "shell/dialog_template.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <functional>

namespace {

// The name of the property that holds a template id; the dialog window gets one too, but
// dialog_item searches only children.
const char* const ITEM_ID_PROPERTY = "dialog_item_id";

// The top-level window of a dialog: it hands the close box and right clicks to the procedure.
class DialogWindow : public QWidget {
public:
    explicit DialogWindow(DialogProc dialog_proc) : proc(dialog_proc) {}

    // Receives every message; send_dialog_message reaches it only through a DialogWindow.
    DialogProc proc;

    // A disabled control takes no click: a right click on it counts as one on the dialog.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* control = qobject_cast<QWidget*>(watched);
        // create_control installs this filter on every control. Only right presses on disabled
        // controls are taken; every other event passes on untouched.
        if (event->type() == QEvent::MouseButtonPress && control && !control->isEnabled() &&
            static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
            // The press position is in the control's coordinates; mapTo turns it into the dialog's
            // coordinates, which right_click expects.
            QPoint at = control->mapTo(this, static_cast<QMouseEvent*>(event)->position().toPoint());
            right_click(at);
            return true;
        }
        return false;
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The procedure decides; the window manager must not hide the dialog behind its back.
        event->ignore();
        proc(this, WM_CLOSE, 0, 0);
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::RightButton) {
            QWidget::mousePressEvent(event);
            return;
        }
        // Static texts and group boxes let clicks through; a disabled control takes none either.
        QPoint at = event->position().toPoint();
        // childAt gives the top-most child under the point. An enabled control there keeps its own
        // right click, and the dialog hears of the click only over empty space or a disabled
        // control.
        QWidget* control = childAt(at);
        if (control && control->isEnabled())
            return;
        right_click(at);
    }

private:
    void right_click(QPoint at)
    {
        // y goes into the high 16 bits and x into the low 16 bits, each cut to 16 bits. For
        // example, x 40 and y 10 give (10 << 16) | 40 = 655400, and a coordinate of -1 becomes
        // 65535.
        intptr_t position = (static_cast<intptr_t>(static_cast<uint16_t>(at.y())) << 16) | static_cast<uint16_t>(at.x());
        proc(this, WM_RBUTTONDOWN, 0, position);
    }
};

// A combo box that reports its selection changes made by the user, its drop-down and its focus.
class DialogComboBox : public QComboBox {
public:
    // notify passes a notification code to the dialog as a WM_COMMAND for this control's id.
    DialogComboBox(QWidget* parent, std::function<void(int)> notify_dialog)
        : QComboBox(parent), notify(std::move(notify_dialog))
    {
        // currentIndexChanged fires for every index change, including changes made in code; the
        // flag drops those made through the quiet helpers.
        connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
            if (!selecting_quietly)
                notify(CBN_SELCHANGE);
        });
    }

    void select_quietly(int position)
    {
        // The signal is emitted inside setCurrentIndex, so the flag has to be set around the call.
        selecting_quietly = true;
        setCurrentIndex(position);
        selecting_quietly = false;
    }

    // Adding an entry never changes the selection, nor tells the dialog of one.
    void insert_quietly(int position, const QString& text)
    {
        // Inserting into an empty box makes the new entry current, and restoring -1 keeps an
        // unselected box unselected. Inserting before the current entry shifts its index, which
        // also emits the signal; the flag hides that.
        int selected = currentIndex();
        selecting_quietly = true;
        insertItem(position, text);
        if (selected == -1)
            setCurrentIndex(-1);
        selecting_quietly = false;
    }

    void showPopup() override
    {
        // CBN_DROPDOWN goes out before the list opens and CBN_CLOSEUP after it closes, so the
        // procedure runs before the list is shown.
        notify(CBN_DROPDOWN);
        QComboBox::showPopup();
    }

    void hidePopup() override
    {
        QComboBox::hidePopup();
        notify(CBN_CLOSEUP);
    }

protected:
    void focusInEvent(QFocusEvent* event) override
    {
        QComboBox::focusInEvent(event);
        // The list popup takes and gives back the focus with PopupFocusReason. Those moves are not
        // reported, so opening the list sends no KILLFOCUS and SETFOCUS pair.
        if (event->reason() != Qt::PopupFocusReason)
            notify(CBN_SETFOCUS);
    }

    void focusOutEvent(QFocusEvent* event) override
    {
        QComboBox::focusOutEvent(event);
        if (event->reason() != Qt::PopupFocusReason)
            notify(CBN_KILLFOCUS);
    }

private:
    std::function<void(int)> notify;
    bool selecting_quietly = false;
};

QRect control_rect(const DialogRect& rect, DialogBaseUnits base)
{
    return QRect(dialog_units_to_pixels_x(rect.x, base), dialog_units_to_pixels_y(rect.y, base),
                 dialog_units_to_pixels_x(rect.width, base), dialog_units_to_pixels_y(rect.height, base));
}

void send_command(QWidget* dialog, int id, int notification)
{
    send_dialog_message(dialog, WM_COMMAND, make_command_wparam(id, notification), 0);
}

QWidget* create_control(DialogWindow* dialog, const DialogControl& control, DialogBaseUnits base)
{
    // A null caption, as the combo boxes have, becomes empty text.
    QString caption = QString::fromUtf8(control.caption ? control.caption : "");
    QRect rect = control_rect(control.rect, base);
    int id = control.id;
    QWidget* widget = nullptr;
    switch (control.kind) {
    case CONTROL_STATIC: {
        auto* label = new QLabel(caption, dialog);
        label->setAlignment((control.styles & STYLE_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        // Transparent to the mouse, so a right click on a label falls through to whatever lies
        // beneath it.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        widget = label;
        break;
    }
    case CONTROL_EDIT: {
        auto* edit = new QLineEdit(dialog);
        edit->setFrame(control.styles & STYLE_BORDER);
        if (control.styles & STYLE_NUMBER)
            edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
        widget = edit;
        break;
    }
    case CONTROL_PUSH_BUTTON: {
        auto* button = new QPushButton(caption, dialog);
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, id] { send_command(dialog, id, BN_CLICKED); });
        widget = button;
        break;
    }
    case CONTROL_AUTO_CHECK_BOX: {
        auto* box = new QCheckBox(caption, dialog);
        // clicked is emitted for user clicks and click() only, not for setChecked from code, so
        // set_item_checked sends no BN_CLICKED.
        QObject::connect(box, &QCheckBox::clicked, dialog, [dialog, id] { send_command(dialog, id, BN_CLICKED); });
        widget = box;
        break;
    }
    case CONTROL_GROUP_BOX: {
        auto* group = new QGroupBox(caption, dialog);
        group->setAttribute(Qt::WA_TransparentForMouseEvents);
        widget = group;
        break;
    }
    case CONTROL_COMBO_BOX: {
        auto* combo =
            new DialogComboBox(dialog, [dialog, id](int notification) { send_command(dialog, id, notification); });
        combo->setMaxVisibleItems(10);
        // list_add_string reads this property to keep the entries in order.
        combo->setProperty("sorted", (control.styles & STYLE_SORT) != 0);
        // The template's height includes the dropped-down list; the closed box keeps its own height.
        rect.setHeight(combo->sizeHint().height());
        widget = combo;
        break;
    }
    }
    // Every control gets its id, -1 included; dialog_item refuses -1, so those controls stay out
    // of reach.
    widget->setProperty(ITEM_ID_PROPERTY, id);
    // The dialog watches every control for right presses on disabled ones.
    widget->installEventFilter(dialog);
    // Controls without STYLE_TABSTOP drop out of Tab navigation but still take the focus on a
    // click. Labels and group boxes keep their own focus policy.
    if (!(control.styles & STYLE_TABSTOP) && control.kind != CONTROL_STATIC && control.kind != CONTROL_GROUP_BOX)
        widget->setFocusPolicy(Qt::ClickFocus);
    widget->setGeometry(rect);
    return widget;
}

DialogComboBox* combo_item(QWidget* dialog, int id)
{
    // Null when no item has the id, or when the item is not one of this file's combo boxes.
    return dynamic_cast<DialogComboBox*>(dialog_item(dialog, id));
}

}  // namespace

DialogBaseUnits dialog_base_units(const QFont& font)
{
    QFontMetrics metrics(font);
    // The average letter width over 52 letters, rounded: letters / 26 is twice the average, and (n
    // + 1) / 2 halves it with rounding. For example, 338 pixels gives 13, then (13 + 1) / 2 = 7.
    // The height is the font's line height.
    int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int dialog_units_to_pixels_x(int units, DialogBaseUnits base)
{
    // An x unit is a quarter of the base width, rounded to the nearest pixel: 10 units with base 7
    // give (70 + 2) / 4 = 18.
    return (units * base.x + 2) / 4;
}

int dialog_units_to_pixels_y(int units, DialogBaseUnits base)
{
    // A y unit is an eighth of the base height, rounded to the nearest pixel: 14 units with base
    // 16 give (224 + 4) / 8 = 28.
    return (units * base.y + 4) / 8;
}

QFont dialog_font(const DialogTemplate& dialog_template)
{
    // The template names the system's dialog font; here that is the platform's user-interface font.
    QFont font = QApplication::font();
    font.setPointSize(dialog_template.font_points);
    // Only bold or normal is used: weights from 700 up are bold and anything below is normal.
    font.setWeight(dialog_template.font_weight >= 700 ? QFont::Bold : QFont::Normal);
    font.setItalic(false);
    return font;
}

QWidget* create_dialog_from_template(const DialogTemplate& dialog_template, DialogProc proc)
{
    auto* dialog = new DialogWindow(proc);
    // With CustomizeWindowHint only the listed buttons appear, so there is no maximize button.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint;
    if (dialog_template.minimize_box)
        flags |= Qt::WindowMinimizeButtonHint;
    dialog->setWindowFlags(flags);
    // Closing this window does not by itself quit the application.
    dialog->setAttribute(Qt::WA_QuitOnClose, false);
    dialog->setWindowTitle(QString::fromUtf8(dialog_template.title));
    dialog->setProperty(ITEM_ID_PROPERTY, dialog_template.id);
    QFont font = dialog_font(dialog_template);
    dialog->setFont(font);
    DialogBaseUnits base = dialog_base_units(font);

    QList<QWidget*> group_boxes;
    for (int i = 0; i < dialog_template.control_count; i++) {
        // Controls are made in template order, each later sibling above the earlier ones, and this
        // order also becomes the tab order.
        QWidget* widget = create_control(dialog, dialog_template.controls[i], base);
        if (dialog_template.controls[i].kind == CONTROL_GROUP_BOX)
            group_boxes.append(widget);
    }
    // Group boxes only frame the controls inside them, so they stay beneath.
    for (QWidget* group : group_boxes)
        group->lower();

    // The template's size is the client area; the dialog is not resizable.
    QRect client = control_rect(dialog_template.rect, base);
    dialog->setFixedSize(client.size());
    // The template's x and y, converted to pixels, place the window on the screen.
    dialog->move(client.topLeft());

    // WM_INITDIALOG runs once all controls are in place but before the window is shown. A nonzero
    // answer asks for the default focus below.
    bool default_focus = proc(dialog, WM_INITDIALOG, 0, 0) != 0;
    if (dialog_template.visible)
        dialog->show();
    if (default_focus) {
        // The first enabled control of the tab order takes the focus.
        for (int i = 0; i < dialog_template.control_count; i++) {
            const DialogControl& control = dialog_template.controls[i];
            QWidget* widget = dialog_item(dialog, control.id);
            // Controls without STYLE_TABSTOP and controls with id -1 are passed over. If none
            // qualifies, the focus stays where Qt puts it.
            if ((control.styles & STYLE_TABSTOP) && widget && widget->isEnabled()) {
                widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    return dialog;
}

intptr_t send_dialog_message(QWidget* dialog, int message, uintptr_t wparam, intptr_t lparam)
{
    // A null pointer, or a widget not made here, gives 0 without calling any procedure.
    auto* window = dynamic_cast<DialogWindow*>(dialog);
    if (!window)
        return 0;
    return window->proc(dialog, message, wparam, lparam);
}

void destroy_dialog(QWidget* dialog)
{
    // The window is hidden and then the procedure gets WM_DESTROY; the widget itself is not
    // deleted here.
    dialog->hide();
    send_dialog_message(dialog, WM_DESTROY, 0, 0);
}

QWidget* dialog_item(QWidget* dialog, int id)
{
    if (!dialog || id == -1)
        return nullptr;
    // The validity check keeps a child without the property, whose toInt reads 0, from matching id
    // 0. The first match in child order wins.
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->property(ITEM_ID_PROPERTY).toInt() == id && child->property(ITEM_ID_PROPERTY).isValid())
            return child;
    return nullptr;
}

int dialog_item_id(const QWidget* control)
{
    // -1 for null or for a widget made without a template id. The dialog window itself reports the
    // template's id.
    QVariant id = control ? control->property(ITEM_ID_PROPERTY) : QVariant();
    return id.isValid() ? id.toInt() : -1;
}

void set_item_text(QWidget* dialog, int id, const QString& text)
{
    QWidget* widget = dialog_item(dialog, id);
    // Combo boxes and unknown ids are left unchanged; push buttons and check boxes both go through
    // QAbstractButton.
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(text);
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        group->setTitle(text);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
}

QString item_text(QWidget* dialog, int id)
{
    QWidget* widget = dialog_item(dialog, id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(widget))
        return group->title();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    // A combo box gives the text of its current entry, which is empty when nothing is selected.
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        return combo->currentText();
    return QString();
}

void enable_item(QWidget* dialog, int id, bool enabled)
{
    if (QWidget* widget = dialog_item(dialog, id))
        widget->setEnabled(enabled);
}

bool item_enabled(QWidget* dialog, int id)
{
    QWidget* widget = dialog_item(dialog, id);
    return widget && widget->isEnabled();
}

void set_item_checked(QWidget* dialog, int id, bool checked)
{
    // setChecked has no effect on a button that is not checkable, so here only check boxes change.
    if (auto* box = qobject_cast<QAbstractButton*>(dialog_item(dialog, id)))
        box->setChecked(checked);
}

bool item_checked(QWidget* dialog, int id)
{
    auto* box = qobject_cast<QAbstractButton*>(dialog_item(dialog, id));
    // False for unknown ids and for push buttons.
    return box && box->isCheckable() && box->isChecked();
}

void list_add_string(QWidget* dialog, int id, const QString& text)
{
    DialogComboBox* combo = combo_item(dialog, id);
    if (!combo)
        return;
    // An unsorted box appends the new entry at the end.
    int position = combo->count();
    if (combo->property("sorted").toBool()) {
        position = 0;
        // The new text goes after every entry that compares less than or equal to it, ignoring
        // case, so equal texts keep the order in which they were added. For example, adding "b" to
        // a, B, c puts it at position 2.
        while (position < combo->count() && QString::compare(combo->itemText(position), text, Qt::CaseInsensitive) <= 0)
            position++;
    }
    combo->insert_quietly(position, text);
}

void list_set_selection(QWidget* dialog, int id, int position)
{
    DialogComboBox* combo = combo_item(dialog, id);
    if (!combo)
        return;
    // An out-of-range position clears the selection; no CBN_SELCHANGE is sent in either case.
    combo->select_quietly(position >= 0 && position < combo->count() ? position : -1);
}

int list_selection(QWidget* dialog, int id)
{
    DialogComboBox* combo = combo_item(dialog, id);
    // -1 for an unknown id or when nothing is selected.
    return combo ? combo->currentIndex() : -1;
}
