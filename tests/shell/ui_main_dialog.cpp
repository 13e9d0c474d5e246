// The main dialog offscreen: its template, the method table, Connect and Stop against the phone
// stand-in, the failure messages, the shortcuts, the lists, the menu's openings and closing.
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFile>
#include <QLabel>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/message_box.h"
#include "platform/thread.h"
#include "tests/shell/dialog_fixture.h"
#include "tests/support/fake_adb.h"
#include "tests/support/phone_standin.h"

namespace {

// Each message test compares the dialog's box text with these strings character for character, so
// a change in the dialog's wording must be made here as well.
const char* const WRONG_ADDRESS = "You must enter the correct IP address (and port) to connect to.";
const char* const NOTHING_WANTED = "Both audio and video are disabled!";
// Expected only when every check passes and the connection attempt itself fails; the rows where
// nothing listens on the port end here.
const char* const CONNECT_FAILED =
    "Connect failed, please try again.\nCheck IP and Port.\nCheck network connection.\n"
    "For USB Connections you must have device drivers installed.";

// One chunk of count bytes, all set to the same value. A test sends it after a stream header so
// the session reaches a point between chunks, where a queued command goes out to the phone.
std::vector<uint8_t> chunk_bytes(size_t count = 4080)
{
    return std::vector<uint8_t>(count, 0x80);
}

// A sink that calls back on the asking thread while the box is "open", then closes it.
std::function<void(const MessageBoxRequest&)> while_box_open;
// Texts of every box the callback sink showed, in order of showing; cleanup empties it so no test
// sees another's boxes.
std::vector<std::string> boxes_seen;

// Records the text, runs the hook while the request is still open, and only then finishes the box.
// Code in the hook therefore runs while the dialog is still inside its message box call, which is
// how tests read Connect's caption during a box or press Connect a second time.
void show_with_callback(const std::shared_ptr<MessageBoxRequest>& request)
{
    boxes_seen.push_back(request->text);
    if (while_box_open)
        while_box_open(*request);
    // Finishing after the hook keeps the box open for the whole hook; finishing first would let
    // the dialog's call return before the hook ran.
    finish_message_box(request.get());
}

// Installed by tests with install_message_box_sink; cleanup installs nullptr again, so each test
// starts without it.
const MessageBoxSink callback_sink = {show_with_callback, nullptr};

// A loopback socket bound to port and not listening, or -1 when the port is taken.
int hold_loopback_port(int port)
{
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket() failed, fd is already -1 and bind is skipped. A bound socket that never listens
    // makes connects to the port fail with a refusal, and it also stops any other process from
    // binding the port meanwhile. A failed bind (port taken) closes the socket and returns -1.
    if (fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Counts calls to the command menu's exec hook; reset to 0 in cleanup.
int menu_openings = 0;
// Put in place of the menu's exec with set_command_menu_exec: nothing is shown, and the nullptr
// return stands for a menu dismissed with no choice.
QAction* count_and_dismiss(QMenu*, const QPoint&)
{
    menu_openings++;
    return nullptr;
}

}  // namespace

// Drives the main dialog through DialogFixture and checks its layout against the template, the
// per-method presentation, Connect's checks and messages, sessions against PhoneStandin (video,
// audio, both, servers, USB through FakeAdb), the keyboard shortcuts, the resolution notes,
// rotation and the context menu. State shared with the dialog lives in globals such as
// client_settings, the thread handles, video_running and pending_phone_command, which cleanup and
// tear_down reset between tests.
class MainDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> settings_folder;
    // Holds the dialog for one test: open() sets it up and cleanup() tears it down after every
    // test function and every data row.
    DialogFixture fixture;

    // QVERIFY here returns only from this helper, so after a failed set-up the calling test goes
    // on with whatever the fixture holds.
    void open(const ClientSettings& settings = ClientSettings{})
    {
        QVERIFY(fixture.set_up(settings));
    }

    // Types address and port into the dialog of the WiFi client method and presses Connect.
    void connect_wifi(const QString& address, const QString& port)
    {
        // Address, then port, then Connect: Connect reads both fields when pressed, so they must
        // be filled before the click.
        fixture.type(IDC_PHONE_IP, address);
        fixture.type(IDC_PORT, port);
        // The tests check the outcome right after this returns, so Connect's checks, its message
        // and any thread start all happen inside the click.
        fixture.click(IDC_CONNECT);
    }

    // The state after a refused Connect or a Stop: no session, the method's idle caption back on
    // Connect (Connect, Start or Prepare, as in method_table), all four method buttons enabled,
    // and both thread handles cleared.
    void check_idle(const char* caption)
    {
        QVERIFY(!fixture.running());
        QCOMPARE(fixture.text(IDC_CONNECT), QString(caption));
        for (int id : {METHOD_WIFI_CLIENT, METHOD_BLUETOOTH_SERVER, METHOD_WIFI_SERVER, METHOD_USB_CLIENT})
            QVERIFY(item_enabled(fixture.dialog, id));
        QCOMPARE(video_thread_handle, nullptr);
        QCOMPARE(audio_thread_handle, nullptr);
    }

    // During a session the methods and the two boxes are locked, while resolution, rotation, the
    // dots button and Connect (now reading Stop) stay usable.
    void check_streaming()
    {
        QVERIFY(fixture.running());
        QCOMPARE(fixture.text(IDC_CONNECT), QString("Stop"));
        for (int id : {int(METHOD_WIFI_CLIENT), int(METHOD_BLUETOOTH_SERVER), int(METHOD_WIFI_SERVER),
                       int(METHOD_USB_CLIENT), IDC_AUDIO, IDC_VIDEO})
            QVERIFY(!item_enabled(fixture.dialog, id));
        for (int id : {IDC_RESOLUTION, IDC_ROTATION, IDC_MENU_BUTTON, IDC_CONNECT})
            QVERIFY(item_enabled(fixture.dialog, id));
    }

private slots:
    // The folder lives for the whole run; connect_saves_the_settings_and_stop_does_not looks for
    // the settings file inside it.
    void initTestCase() { settings_folder = private_settings_folder(); }

    // QtTest calls this after every test function and data row. Besides closing the dialog it
    // clears every global hook and counter kept in this file, so no row sees the sink, hook, boxes
    // or menu count of the one before.
    void cleanup()
    {
        fixture.tear_down();
        install_message_box_sink(nullptr);
        while_box_open = nullptr;
        boxes_seen.clear();
        menu_openings = 0;
    }

    // The template's rectangles as written out for the dialog, in dialog units, with what each is
    // in pixels for a font of 6 x 13 base units (dialog units are quarters of the average
    // character width and eighths of its height, rounded to the nearest pixel). Controls without
    // an id are found by their caption; id 0 stands for the dialog itself.
    void every_control_stands_at_its_template_rectangle_data()
    {
        // id picks the control (0 the dialog, -1 a label found by caption); units is the template
        // rectangle; pixels_6x13 is the expected conversion with base units 6 x 13.
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("units");
        QTest::addColumn<QRect>("pixels_6x13");
        const QString none;
        // Worked example: width 245 units at base 6 is 245 * 6 / 4 = 367.5, rounded to 368; height
        // 158 at base 13 is 158 * 13 / 8 = 256.75, rounded to 257.
        QTest::newRow("dialog") << 0 << none << QRect(0, 0, 245, 158) << QRect(0, 0, 368, 257);
        // A halfway value rounds up: x 123 * 6 / 4 = 184.5 gives 185, and y 16 * 13 / 8 = 26
        // exactly.
        QTest::newRow("Phone IP label") << -1 << "Phone IP:" << QRect(123, 16, 32, 8) << QRect(185, 26, 48, 13);
        QTest::newRow("Phone IP") << IDC_PHONE_IP << none << QRect(156, 14, 63, 14) << QRect(234, 23, 95, 23);
        QTest::newRow("Port label") << -1 << "Port:" << QRect(138, 32, 19, 8) << QRect(207, 52, 29, 13);
        QTest::newRow("Port") << IDC_PORT << none << QRect(156, 30, 37, 14) << QRect(234, 49, 56, 23);
        QTest::newRow("Connect") << IDC_CONNECT << none << QRect(187, 60, 44, 17) << QRect(281, 98, 66, 28);
        QTest::newRow("Audio") << IDC_AUDIO << none << QRect(123, 55, 57, 9) << QRect(185, 89, 86, 15);
        // fromUtf8 makes the escaped bytes compare equal to the label's text; the match is exact,
        // so the whole caption must agree.
        QTest::newRow("about line") << -1 << QString::fromUtf8("Quillvex Client 1.0 \xC2\xB7 quillvex.example")
                                    << QRect(7, 143, 231, 8) << QRect(11, 232, 347, 13);
        QTest::newRow("Video") << IDC_VIDEO << none << QRect(123, 67, 33, 10) << QRect(185, 109, 50, 16);
        QTest::newRow("WiFi/LAN") << int(METHOD_WIFI_CLIENT) << none << QRect(7, 7, 108, 22) << QRect(11, 11, 162, 36);
        QTest::newRow("Bluetooth server") << int(METHOD_BLUETOOTH_SERVER) << none << QRect(7, 91, 108, 22)
                                          << QRect(11, 148, 162, 36);
        QTest::newRow("WiFi server") << int(METHOD_WIFI_SERVER) << none << QRect(7, 63, 108, 22)
                                     << QRect(11, 102, 162, 36);
        QTest::newRow("USB") << int(METHOD_USB_CLIENT) << none << QRect(7, 35, 108, 22) << QRect(11, 57, 162, 36);
        QTest::newRow("method group") << IDC_METHOD_GROUP << none << QRect(119, 3, 119, 81) << QRect(179, 5, 179, 132);
        QTest::newRow("output group") << IDC_OUTPUT_GROUP << none << QRect(119, 92, 119, 47)
                                      << QRect(179, 150, 179, 76);
        QTest::newRow("resolution") << IDC_RESOLUTION << none << QRect(124, 121, 90, 30) << QRect(186, 197, 135, 49);
        QTest::newRow("dots") << IDC_MENU_BUTTON << none << QRect(7, 124, 27, 14) << QRect(11, 202, 41, 23);
        QTest::newRow("rotation") << IDC_ROTATION << none << QRect(124, 106, 90, 30) << QRect(186, 172, 135, 49);
    }

    // Checks each template rectangle twice: first the unit conversion against the fixed 6 x 13
    // table, then the live widget against the conversion made with the font the dialog really
    // uses.
    void every_control_stands_at_its_template_rectangle()
    {
        QFETCH(int, id);
        QFETCH(QString, caption);
        QFETCH(QRect, units);
        QFETCH(QRect, pixels_6x13);
        // Each of x, y, width and height is converted on its own, so a width is rounded by itself
        // and not taken as the difference of two rounded edges.
        auto to_pixels = [](const QRect& rect, DialogBaseUnits base) {
            return QRect(dialog_units_to_pixels_x(rect.x(), base), dialog_units_to_pixels_y(rect.y(), base),
                         dialog_units_to_pixels_x(rect.width(), base), dialog_units_to_pixels_y(rect.height(), base));
        };
        // This check does not depend on the machine's fonts; it pins down the conversion functions
        // before they are trusted below.
        QCOMPARE(to_pixels(units, DialogBaseUnits{6, 13}), pixels_6x13);
        open();
        // For -1 the label search below replaces whatever item(-1) returned.
        QWidget* widget = id == 0 ? fixture.dialog : fixture.item(id);
        // Only direct children of the dialog are searched, and if several labels share the caption
        // the last one found wins.
        if (id == -1)
            for (QLabel* label : fixture.dialog->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
                if (label->text() == caption)
                    widget = label;
        // A caption with no matching label leaves widget unset and fails here.
        QVERIFY(widget);
        DialogBaseUnits base = dialog_base_units(dialog_font(main_dialog_template));
        // A base of zero would turn every expected rectangle into zeros and hide any layout error.
        QVERIFY(base.x > 0 && base.y > 0);
        QRect expected = to_pixels(units, base);
        // Only the dialog's size is compared, at origin (0, 0), because the window system places
        // it on the screen; every other control is compared by its geometry within the dialog.
        QRect actual = id == 0 ? QRect(QPoint(0, 0), widget->size()) : widget->geometry();
        QCOMPARE(actual.topLeft(), expected.topLeft());
        // Width is always compared exactly; height is handled separately below because of combo
        // boxes.
        QCOMPARE(actual.width(), expected.width());
        // A closed combo box keeps its own height; the template's includes the list.
        if (qobject_cast<QComboBox*>(widget))
            QVERIFY(actual.height() < expected.height());
        else
            QCOMPARE(actual.height(), expected.height());
    }

    // Checks the relative placement and captions, which hold for any font, unlike the pixel checks
    // above.
    void the_layout_and_captions_follow_the_template()
    {
        open();
        QCOMPARE(fixture.dialog->windowTitle(), QString("Quillvex Client"));
        QVERIFY(fixture.dialog->isVisible());
        // The placement: the method column from the top, "..." below it, rotation above resolution,
        // the two groups on the right, the about line along the bottom.
        QList<int> column = {METHOD_WIFI_CLIENT, METHOD_USB_CLIENT, METHOD_WIFI_SERVER, METHOD_BLUETOOTH_SERVER,
                             IDC_MENU_BUTTON};
        // Each entry must share the first one's x and start below the previous entry;
        // QRect::bottom() is top + height - 1, so the strict > forbids any overlap. The order
        // follows the template's y values 7, 35, 63, 91 and 124.
        for (int i = 1; i < column.size(); i++) {
            QCOMPARE(fixture.item(column[i])->x(), fixture.item(column[0])->x());
            QVERIFY(fixture.item(column[i])->y() > fixture.item(column[i - 1])->geometry().bottom());
        }
        QVERIFY(fixture.item(IDC_ROTATION)->geometry().bottom() < fixture.item(IDC_RESOLUTION)->y());
        QRect method_group = fixture.item(IDC_METHOD_GROUP)->geometry();
        // The group rectangle and the control rectangles are all geometry within the dialog, so
        // containment shows each control lies inside the group's frame.
        for (int id : {IDC_PHONE_IP, IDC_PORT, IDC_AUDIO, IDC_VIDEO, IDC_CONNECT})
            QVERIFY(method_group.contains(fixture.item(id)->geometry()));
        QRect output_group = fixture.item(IDC_OUTPUT_GROUP)->geometry();
        for (int id : {IDC_ROTATION, IDC_RESOLUTION})
            QVERIFY(output_group.contains(fixture.item(id)->geometry()));
        QCOMPARE(fixture.text(IDC_OUTPUT_GROUP), QString("Webcam Output"));
        QCOMPARE(fixture.text(IDC_MENU_BUTTON), QString("..."));
        QCOMPARE(fixture.text(METHOD_WIFI_CLIENT), QString("Connect to Phone (WiFi/LAN)"));
        QCOMPARE(fixture.text(METHOD_USB_CLIENT), QString("Connect to Phone (USB)"));
        QCOMPARE(fixture.text(METHOD_WIFI_SERVER), QString("Create PC Server (WiFi)"));
        QCOMPARE(fixture.text(METHOD_BLUETOOTH_SERVER), QString("Create PC Server (Bluetooth)"));
    }

    // selected is the resolution list index expected after opening; applied_method is the method
    // left in client_settings.
    void start_state_follows_the_settings_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("applied_method");
        QTest::newRow("defaults") << int(METHOD_WIFI_CLIENT) << 320 << 240 << 0 << int(METHOD_WIFI_CLIENT);
        // 640 is the width of the list's third entry " 640x480p", so index 2.
        QTest::newRow("640x480") << int(METHOD_WIFI_SERVER) << 640 << 480 << 2 << int(METHOD_WIFI_SERVER);
        // 640x360 is not in the list but still selects index 2: the match is by width alone.
        QTest::newRow("640x360 by width") << int(METHOD_USB_CLIENT) << 640 << 360 << 2 << int(METHOD_USB_CLIENT);
        QTest::newRow("1280x960") << int(METHOD_BLUETOOTH_SERVER) << 1280 << 960 << 4 << int(METHOD_BLUETOOTH_SERVER);
        // No entry is 800 wide, so nothing is selected (-1); the test below also checks that
        // 800x600 itself stays in client_settings.
        QTest::newRow("800x600 selects none") << int(METHOD_WIFI_CLIENT) << 800 << 600 << -1 << int(METHOD_WIFI_CLIENT);
        // A method value that is no method falls back to the WiFi client.
        QTest::newRow("unknown method 7") << 7 << 320 << 240 << 0 << int(METHOD_WIFI_CLIENT);
        // A value equal to Connect's id is not a method either, so it also falls back to the WiFi
        // client.
        QTest::newRow("method equal to Connect's id") << int(IDC_CONNECT) << 320 << 240 << 0 << int(METHOD_WIFI_CLIENT);
    }

    void start_state_follows_the_settings()
    {
        QFETCH(int, method);
        QFETCH(int, width);
        QFETCH(int, height);
        ClientSettings settings;
        settings.connection_method = method;
        // The settings fields take int16_t, hence the casts; every row stays within that range.
        settings.output_width = static_cast<int16_t>(width);
        settings.output_height = static_cast<int16_t>(height);
        settings.phone_port = 5123;
        std::strcpy(settings.phone_ip, "10.1.2.3");
        open(settings);
        QTEST(list_selection(fixture.dialog, IDC_RESOLUTION), "selected");
        // Width and height are kept as read even when no list entry matches (the 800x600 row).
        QCOMPARE(int(client_settings.output_width), width);
        QCOMPARE(int(client_settings.output_height), height);
        QTEST(int(client_settings.connection_method), "applied_method");
        QCOMPARE(fixture.text(IDC_PORT), QString("5123"));
        QCOMPARE(fixture.text(IDC_PHONE_IP), QString("10.1.2.3"));
        QVERIFY(item_checked(fixture.dialog, IDC_VIDEO));
        QVERIFY(!item_checked(fixture.dialog, IDC_AUDIO));
        QCOMPARE(list_selection(fixture.dialog, IDC_ROTATION), 0);
        QCOMPARE(fixture.text(IDC_ROTATION), QString("No Rotation"));
        QVERIFY(!fixture.running());
        // Opening with any of these settings, the odd methods included, shows no box and records
        // no message.
        QVERIFY(boxes_seen.empty() && fixture.recorder->messages().empty());
        auto* list = static_cast<QComboBox*>(fixture.item(IDC_RESOLUTION));
        QStringList texts;
        for (int i = 0; i < list->count(); i++)
            texts << list->itemText(i);
        // The expected texts include the leading space in the first four entries, so the
        // comparison is exact.
        QCOMPARE(texts, QStringList({" 320x240p", " 480x360p", " 640x480p", " 960x720p", "1280x960p"}));
        auto* rotation = static_cast<QComboBox*>(fixture.item(IDC_ROTATION));
        // Five rotation entries, the last of which is checked by its text.
        QCOMPARE(rotation->count(), 5);
        QCOMPARE(rotation->itemText(4), QString("Rotate -90deg & Fit"));
    }

    // address, port and boxes say whether the address field, the port field and the Audio/Video
    // boxes are enabled; caption is Connect's caption and title the method group's title for that
    // method.
    void method_table_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("address");
        QTest::addColumn<bool>("port");
        QTest::addColumn<bool>("boxes");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("title");
        QTest::newRow("WiFi client") << int(METHOD_WIFI_CLIENT) << true << true << true << "Connect" << "WiFi";
        QTest::newRow("USB client") << int(METHOD_USB_CLIENT) << false << true << true << "Connect" << "USB";
        QTest::newRow("WiFi server") << int(METHOD_WIFI_SERVER) << false << true << false << "Start" << "Server";
        QTest::newRow("Bluetooth server") << int(METHOD_BLUETOOTH_SERVER) << false << false << false << "Prepare"
                                          << "Bluetooth";
    }

    void method_table()
    {
        QFETCH(int, method);
        ClientSettings settings;
        // Start from a method whose presentation differs in every column.
        settings.connection_method = method == METHOD_BLUETOOTH_SERVER ? METHOD_WIFI_CLIENT : METHOD_BLUETOOTH_SERVER;
        open(settings);
        // The click alone applies the method, which is written to client_settings at once.
        fixture.click(method);
        QCOMPARE(int(client_settings.connection_method), method);
        QTEST(item_enabled(fixture.dialog, IDC_PHONE_IP), "address");
        QTEST(item_enabled(fixture.dialog, IDC_PORT), "port");
        QTEST(item_enabled(fixture.dialog, IDC_AUDIO), "boxes");
        QTEST(item_enabled(fixture.dialog, IDC_VIDEO), "boxes");
        QTEST(fixture.text(IDC_CONNECT), "caption");
        QTEST(fixture.text(IDC_METHOD_GROUP), "title");
    }

    void connect_refused_by_its_checks_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("message");
        // A port of the system's choosing, never the client's usual one, which a running client may hold.
        int free_port = free_loopback_port();
        // Falls back to 1 when free_loopback_port gives no port.
        QString none = QString::number(free_port > 0 ? free_port : 1);
        // An empty address is refused before any attempt to connect.
        QTest::newRow("empty address") << "" << "4747" << false << true << WRONG_ADDRESS;
        // The boundary is on the address's length: "127.01" has 6 characters and is refused, while
        // "127.0.1" on the next row has 7 and passes, even though it is not a full dotted address.
        QTest::newRow("6 characters") << "127.01" << none << false << true << WRONG_ADDRESS;
        QTest::newRow("7 characters pass, nothing listens") << "127.0.1" << none << false << true << CONNECT_FAILED;
        // Ports from 1024 to 65535 pass: the rows put 1023 and 65536 just outside that range and
        // 1024 and 65535 just inside it.
        QTest::newRow("port 1023") << "127.0.0.1" << "1023" << false << true << WRONG_ADDRESS;
        QTest::newRow("port 1024 passes, nothing listens") << "127.0.0.1" << "1024" << false << true << CONNECT_FAILED;
        QTest::newRow("empty port") << "127.0.0.1" << "" << false << true << WRONG_ADDRESS;
        QTest::newRow("port 65535 passes, nothing listens") << "127.0.0.1" << "65535" << false << true << CONNECT_FAILED;
        QTest::newRow("port 65536") << "127.0.0.1" << "65536" << false << true << WRONG_ADDRESS;
        QTest::newRow("port above 65535") << "127.0.0.1" << "70000" << false << true << WRONG_ADDRESS;
        // Twenty digits must still be refused rather than wrap around into the accepted range.
        QTest::newRow("huge port") << "127.0.0.1" << "99999999999999999999" << false << true << WRONG_ADDRESS;
        // A valid address and port with both boxes off gives NOTHING_WANTED.
        QTest::newRow("neither box") << "127.0.0.1" << none << false << false << NOTHING_WANTED;
        // With a bad address and no boxes the address message wins, which shows the address is
        // checked first.
        QTest::newRow("address checked before boxes") << "1.2" << none << false << false << WRONG_ADDRESS;
        // Audio alone passes the box check and goes on to connect.
        QTest::newRow("audio only, nothing listens") << "127.0.0.1" << none << true << false << CONNECT_FAILED;
    }

    void connect_refused_by_its_checks()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(bool, audio);
        QFETCH(bool, video);
        QFETCH(QString, message);
        // A connection that must fail goes to a port held here without listening, so that it is
        // refused whatever else runs on the machine.
        int held = -1;
        // Only rows that expect CONNECT_FAILED get as far as connecting, so only they need their
        // port held.
        if (message == CONNECT_FAILED) {
            // The rows for ports 1024 and 65535 hold those fixed ports; if another program has
            // one, the row is skipped rather than failed.
            held = hold_loopback_port(port.toInt());
            if (held == -1)
                QSKIP("another program listens on the row's port");
        }
        // The guard closes the held socket on every way out of the test, including the early
        // return of a failing QCOMPARE.
        auto release = qScopeGuard([held] {
            if (held != -1)
                close(held);
        });
        // The dialog opens only after the port is held, so the connect attempt meets the refusing
        // socket.
        open();
        set_item_checked(fixture.dialog, IDC_AUDIO, audio);
        set_item_checked(fixture.dialog, IDC_VIDEO, video);
        connect_wifi(address, port);
        auto messages = fixture.recorder->messages();
        // Exactly one message: a refused Connect shows a single warning.
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(QString::fromStdString(messages[0].text), message);
        QCOMPARE(messages[0].caption, std::string("Error"));
        QCOMPARE(messages[0].icon, int(MESSAGE_ICON_WARNING));
        check_idle("Connect");
        // The address and port were read (and saved) before the checks.
        QCOMPARE(QString(client_settings.phone_ip), address.left(15));
        // The method stays the WiFi client after the refusal.
        QCOMPARE(fixture.text(IDC_METHOD_GROUP), QString("WiFi"));
    }

    void a_long_address_is_cut_to_15_characters()
    {
        open();
        // "127.000.000.0011" has 16 characters and is saved as its first 15; port 1023 then fails
        // the check, so no connection is tried.
        connect_wifi("127.000.000.0011", "1023");
        QCOMPARE(QString(client_settings.phone_ip), QString("127.000.000.001"));
        QCOMPARE(fixture.recorder->texts(), std::vector<std::string>{WRONG_ADDRESS});
    }

    void please_wait_shows_while_connecting()
    {
        open();
        QStringList captions;
        // The hook reads Connect's caption while the failure box is open: "Please wait" is still
        // shown at that point, and check_idle below proves it is put back afterwards.
        while_box_open = [&](const MessageBoxRequest&) { captions << fixture.text(IDC_CONNECT); };
        install_message_box_sink(&callback_sink);
        // Nothing listens on the free port, so the attempt fails with CONNECT_FAILED.
        connect_wifi("127.0.0.1", QString::number(free_loopback_port()));
        QCOMPARE(boxes_seen, std::vector<std::string>{CONNECT_FAILED});
        QCOMPARE(captions, QStringList{"Please wait"});
        check_idle("Connect");
    }

    void no_nested_connect_while_a_box_is_open()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        QVERIFY(port);
        int nested = 0;
        // The user presses Connect again while the first Connect's box is open.
        while_box_open = [&](const MessageBoxRequest&) {
            nested++;
            fixture.type(IDC_PHONE_IP, "127.0.0.1");
            fixture.type(IDC_PORT, QString::number(port));
            fixture.click(IDC_CONNECT);
        };
        install_message_box_sink(&callback_sink);
        // The empty address makes the first Connect fail with a box, which runs the hook.
        connect_wifi("", "4747");
        // The hook ran once and only one box was seen, so the nested press showed nothing further.
        QCOMPARE(nested, 1);
        QCOMPARE(boxes_seen, std::vector<std::string>{WRONG_ADDRESS});
        QVERIFY(!phone.accept(200));
        check_idle("Connect");
    }

    void wifi_video_connect_stream_and_stop()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        QVERIFY(port);
        connect_wifi("127.0.0.1", QString::number(port));
        // The flag is up as soon as Connect returns: a press now is a Stop, not a second Connect.
        check_streaming();
        // Audio is unchecked by default, so only the video thread starts.
        QVERIFY(video_running.load());
        QVERIFY(video_thread_handle);
        QCOMPARE(audio_thread_handle, nullptr);
        QVERIFY(phone.accept());
        // "COMMAND /videre 320x240" is 23 bytes, and 320x240 is the default resolution.
        QVERIFY(phone.wait_received(23));
        QCOMPARE(phone.received_text(), std::string("COMMAND /videre 320x240"));
        // Connect stored the port it read in client_settings.
        QCOMPARE(client_settings.phone_port, port);
        QVERIFY(fixture.recorder->messages().empty());
        fixture.click(IDC_CONNECT);
        check_idle("Connect");
        QVERIFY(phone.wait_peer_closed());
        // The method is applied again: back in the WiFi method everything is enabled.
        for (int id : {IDC_PHONE_IP, IDC_PORT, IDC_AUDIO, IDC_VIDEO})
            QVERIFY(item_enabled(fixture.dialog, id));
    }

    // Connect saves what it has read before it goes on; Stop saves nothing.
    void connect_saves_the_settings_and_stop_does_not_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("caption");
        QTest::newRow("WiFi client") << int(METHOD_WIFI_CLIENT) << "Connect";
        QTest::newRow("WiFi server") << int(METHOD_WIFI_SERVER) << "Start";
    }

    // Checks that the file exists after Connect with the values read, and that Stop does not write
    // it again.
    void connect_saves_the_settings_and_stop_does_not()
    {
        QFETCH(int, method);
        QFETCH(QString, caption);
        // The file is removed first, so any file found afterwards was written by this Connect.
        const QString path = settings_folder->path() + "/quillvex-settings";
        QFile::remove(path);
        open();
        PhoneStandin phone;
        int port = method == METHOD_WIFI_CLIENT ? phone.listen() : free_loopback_port();
        fixture.click(method);
        set_item_text(fixture.dialog, IDC_PHONE_IP, "127.0.0.1");
        set_item_text(fixture.dialog, IDC_PORT, QString::number(port));
        fixture.click(IDC_CONNECT);
        // The WiFi server reaches the streaming state without any phone connected.
        check_streaming();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        ClientSettings saved;
        // Both fields start at 0, so the values compared below come from parse_settings_text.
        saved.connection_method = 0;
        saved.phone_port = 0;
        parse_settings_text(text.constData(), static_cast<int>(text.size()), &saved);
        QCOMPARE(int(saved.connection_method), method);
        QCOMPARE(saved.phone_port, port);
        QCOMPARE(QString(saved.phone_ip), QString("127.0.0.1"));
        // With the file gone, a Stop that saved would bring it back.
        QVERIFY(QFile::remove(path));
        fixture.click(IDC_CONNECT);
        // Stop restores the method's own idle caption.
        check_idle(qPrintable(caption));
        QVERIFY(!QFile::exists(path));
    }

    void a_session_that_ends_by_itself_keeps_stop_until_pressed()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        connect_wifi("127.0.0.1", QString::number(port));
        QVERIFY(phone.accept());
        QVERIFY(phone.wait_received(23));
        phone.close();
        // Waits until the thread has ended while its handle is still set.
        QVERIFY(eventually([] { return video_thread_handle && thread_has_ended(video_thread_handle); }));
        // The dialog does not react to the thread ending: Connect still reads Stop until it is
        // pressed.
        QCOMPARE(fixture.text(IDC_CONNECT), QString("Stop"));
        // This press acts as a Stop on the thread that has already ended and brings the dialog
        // back to idle.
        fixture.click(IDC_CONNECT);
        check_idle("Connect");
    }

    void wifi_audio_and_video_use_two_connections()
    {
        open();
        PhoneStandin video_phone;
        PhoneStandin audio_phone;
        // Only video_phone listens; both connections go to its port, and audio_phone takes the
        // second one from it.
        int port = video_phone.listen();
        set_item_checked(fixture.dialog, IDC_AUDIO, true);
        connect_wifi("127.0.0.1", QString::number(port));
        check_streaming();
        QVERIFY(video_thread_handle);
        QVERIFY(audio_thread_handle);
        QVERIFY(video_phone.accept());
        QVERIFY(audio_phone.accept_from(video_phone));
        // The first connection is the video session's, the second the audio session's.
        QVERIFY(video_phone.wait_received(23));
        QCOMPARE(video_phone.received_text(), std::string("COMMAND /videre 320x240"));
        // std::string("COMMAND /audire", 16) is the 15 characters plus the terminating zero byte,
        // so the audio command goes out with its NUL.
        QVERIFY(audio_phone.wait_received(16));
        QCOMPARE(audio_phone.received_text(), std::string("COMMAND /audire", 16));
        fixture.click(IDC_CONNECT);
        check_idle("Connect");
    }

    void audio_only_uses_the_one_connection()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        // Audio on and video off, so a single connection carries the audio session.
        set_item_checked(fixture.dialog, IDC_AUDIO, true);
        set_item_checked(fixture.dialog, IDC_VIDEO, false);
        connect_wifi("127.0.0.1", QString::number(port));
        check_streaming();
        QVERIFY(audio_running.load());
        QVERIFY(!video_running.load());
        QCOMPARE(video_thread_handle, nullptr);
        QVERIFY(audio_thread_handle);
        QVERIFY(phone.accept());
        QVERIFY(phone.wait_received(16));
        QCOMPARE(phone.received_text(), std::string("COMMAND /audire", 16));
        fixture.click(IDC_CONNECT);
        check_idle("Connect");
    }

    void server_methods_start_the_video_thread_at_once_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("caption");
        QTest::newRow("WiFi server") << int(METHOD_WIFI_SERVER) << "Start";
        QTest::newRow("Bluetooth server") << int(METHOD_BLUETOOTH_SERVER) << "Prepare";
    }

    void server_methods_start_the_video_thread_at_once()
    {
        QFETCH(int, method);
        QFETCH(QString, caption);
        open();
        // Audio checked and odd texts are ignored by the server methods.
        set_item_checked(fixture.dialog, IDC_AUDIO, true);
        fixture.type(IDC_PORT, "");
        fixture.click(method);
        fixture.click(IDC_CONNECT);
        check_streaming();
        QVERIFY(video_thread_handle);
        QCOMPARE(audio_thread_handle, nullptr);
        QVERIFY(!audio_running.load());
        // The port read from the empty field is 0, and the server methods do not check it.
        QCOMPARE(client_settings.phone_port, 0);
        fixture.click(IDC_CONNECT);
        check_idle(qPrintable(caption));
        // The re-applied method disables the boxes again.
        QVERIFY(!item_enabled(fixture.dialog, IDC_AUDIO));
        QVERIFY(!item_enabled(fixture.dialog, IDC_VIDEO));
    }

    void wifi_server_takes_the_phone_on_its_port()
    {
        open();
        int port = free_loopback_port();
        fixture.click(METHOD_WIFI_SERVER);
        fixture.type(IDC_PORT, QString::number(port));
        fixture.click(IDC_CONNECT);
        check_streaming();
        PhoneStandin phone;
        QVERIFY(phone.connect(port));
        // -1 marks that the session is not yet ready; once it has read the header it sets 0, which
        // the wait below looks for.
        pending_phone_command.store(-1);
        phone.send_header(320, 240, STREAM_RAW_NV21);
        QVERIFY(eventually([] { return pending_phone_command.load() == 0; }));
        // Ctrl+A queues a command for the running stream.
        QTest::keyClick(fixture.dialog, Qt::Key_A, Qt::ControlModifier);
        // One chunk lets the session reach the point between chunks where it sends the queued
        // command.
        phone.send(chunk_bytes());
        QVERIFY(phone.wait_received(16));
        // "COMMAND /other 8" is 16 bytes, the count waited for above.
        QCOMPARE(phone.received_text(), std::string("COMMAND /other 8"));
        fixture.click(IDC_CONNECT);
        check_idle("Start");
    }

    void usb_prepares_the_link_then_connects_to_loopback()
    {
        FakeAdb adb;
        QVERIFY(adb.ready());
        // A listing with one device in the "device" state lets the preparation go through.
        adb.set_listing("List of devices attached\nemulator-5554\tdevice\n\n");
        open();
        PhoneStandin phone;
        int port = phone.listen();
        fixture.click(METHOD_USB_CLIENT);
        // The address field is not used: the target is the forwarded loopback port.
        set_item_text(fixture.dialog, IDC_PHONE_IP, "");
        fixture.type(IDC_PORT, QString::number(port));
        fixture.click(IDC_CONNECT);
        QVERIFY(fixture.recorder->messages().empty());
        // The same port is forwarded on both sides, so connecting to the loopback port reaches the
        // phone's port.
        std::string forward = "./adb/adb forward tcp:" + std::to_string(port) + " tcp:" + std::to_string(port);
        // The three commands must appear in exactly this order; any extra or missing command fails
        // the comparison.
        QCOMPARE(adb.commands(),
                 (std::vector<std::string>{"./adb/adb start-server", "./adb/adb devices", forward}));
        check_streaming();
        QVERIFY(phone.accept());
        QVERIFY(phone.wait_received(23));
        QCOMPARE(phone.received_text(), std::string("COMMAND /videre 320x240"));
        fixture.click(IDC_CONNECT);
        check_idle("Connect");
        QCOMPARE(fixture.text(IDC_METHOD_GROUP), QString("USB"));
        // After Stop the USB method is applied again, which leaves the address field disabled.
        QVERIFY(!item_enabled(fixture.dialog, IDC_PHONE_IP));
    }

    void usb_stops_when_no_device_is_ready_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("message_start");
        QTest::addColumn<bool>("forwarded");
        // An empty listing is reported as the executable not being found.
        QTest::newRow("no listing") << "" << "4747" << "ADB executable not found." << false;
        QTest::newRow("empty list") << "List of devices attached\n" << "4747" << "No devices detected." << false;
        // A device listed as offline stops the preparation before any forward is run.
        QTest::newRow("offline") << "List of devices attached\nserial\toffline\n" << "4747"
                                 << "Device is offline." << false;
        // The address and port test comes after the preparation, which has forwarded the port already.
        QTest::newRow("ready, port 1023") << "List of devices attached\nserial\tdevice\n" << "1023"
                                          << WRONG_ADDRESS << true;
    }

    void usb_stops_when_no_device_is_ready()
    {
        QFETCH(QString, listing);
        QFETCH(QString, port);
        QFETCH(QString, message_start);
        QFETCH(bool, forwarded);
        FakeAdb adb;
        QVERIFY(adb.ready());
        adb.set_listing(listing.toStdString());
        open();
        fixture.click(METHOD_USB_CLIENT);
        fixture.type(IDC_PORT, port);
        fixture.click(IDC_CONNECT);
        auto texts = fixture.recorder->texts();
        QCOMPARE(texts.size(), size_t(1));
        // Only the start of the message is compared; QVERIFY2 prints the full text when it does
        // not match.
        QVERIFY2(QString::fromStdString(texts[0]).startsWith(message_start), texts[0].c_str());
        bool forward_ran = false;
        // A forward is recognised by its substring in any recorded command.
        for (const std::string& command : adb.commands())
            forward_ran = forward_ran || command.find("forward") != std::string::npos;
        QCOMPARE(forward_ran, forwarded);
        check_idle("Connect");
    }

    // running and pending set video_running and pending_phone_command before the key is pressed,
    // mode is the stream mode, and queued is the pending command expected afterwards (0 meaning
    // none).
    void shortcuts_queue_only_while_a_stream_may_take_them_data()
    {
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("queued");
        const int ctrl = Qt::ControlModifier;
        const int none = Qt::NoModifier;
        QTest::newRow("Ctrl+A") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_A) << ctrl << int(CMD_AUTOFOCUS);
        QTest::newRow("Ctrl+L") << 1 << 0 << int(STREAM_MJPEG) << int(Qt::Key_L) << ctrl << int(CMD_TOGGLE_FLASH);
        QTest::newRow("plus") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Plus) << none << int(CMD_ZOOM_IN);
        // Key_Equal with no modifier also zooms in, like plus.
        QTest::newRow("plus key unshifted") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Equal) << none
                                            << int(CMD_ZOOM_IN);
        QTest::newRow("minus") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Minus) << none << int(CMD_ZOOM_OUT);
        // With no session running nothing is queued.
        QTest::newRow("no session") << 0 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_A) << ctrl << 0;
        // A command already waiting is kept: Ctrl+A does not replace the flash toggle.
        QTest::newRow("one waits") << 1 << int(CMD_TOGGLE_FLASH) << int(STREAM_RAW_NV21) << int(Qt::Key_A) << ctrl
                                   << int(CMD_TOGGLE_FLASH);
        // An H.263 stream takes no shortcut.
        QTest::newRow("H.263") << 1 << 0 << int(STREAM_H263) << int(Qt::Key_Plus) << none << 0;
        // Modifiers must match exactly: from here on Shift, Keypad, Ctrl+Shift, Alt, or Ctrl with
        // plus all leave nothing queued.
        QTest::newRow("Shift with plus") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Plus)
                                         << int(Qt::ShiftModifier) << 0;
        QTest::newRow("keypad plus") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Plus)
                                     << int(Qt::KeypadModifier) << 0;
        QTest::newRow("keypad minus") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Minus)
                                      << int(Qt::KeypadModifier) << 0;
        QTest::newRow("Ctrl+Shift+A") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_A)
                                      << int(Qt::ControlModifier | Qt::ShiftModifier) << 0;
        QTest::newRow("Alt+L") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_L) << int(Qt::AltModifier) << 0;
        QTest::newRow("Ctrl+plus") << 1 << 0 << int(STREAM_RAW_NV21) << int(Qt::Key_Plus) << ctrl << 0;
    }

    void shortcuts_queue_only_while_a_stream_may_take_them()
    {
        QFETCH(int, running);
        QFETCH(int, pending);
        QFETCH(int, mode);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        open();
        // The session state is set by hand, with no connection or thread behind it.
        video_running.store(static_cast<uint8_t>(running));
        pending_phone_command.store(pending);
        stream_state->stream_mode.store(mode);
        // From the dialog's address field, from the dialog itself and from the preview window.
        preview_window->show();
        for (QWidget* target : {fixture.item(IDC_PHONE_IP), fixture.dialog, preview_window}) {
            // pending is reset before each target, so each of the three targets is judged on its
            // own.
            pending_phone_command.store(pending);
            QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QTEST(pending_phone_command.load(), "queued");
        }
        // The flag set by hand is cleared before teardown, since no thread stands behind it.
        video_running.store(0);
    }

    // No session is running here, yet the shortcut keys are still taken before the edit sees them.
    void a_shortcut_never_reaches_the_focused_field()
    {
        open();
        auto* address = static_cast<QLineEdit*>(fixture.item(IDC_PHONE_IP));
        address->setText("10.0.0.1");
        address->setFocus();
        address->setCursorPosition(3);
        QTest::keyClick(address, Qt::Key_Plus);
        QTest::keyClick(address, Qt::Key_Minus);
        QTest::keyClick(address, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(address->text(), QString("10.0.0.1"));
        // Ctrl+A did not select the text either.
        QVERIFY(!address->hasSelectedText());
        // Keys outside the table still type.
        QTest::keyClick(address, Qt::Key_Minus, Qt::KeypadModifier);
        // The keypad minus is not in the shortcut table and is inserted at cursor position 3:
        // "10." + "-" + "0.0.1" gives "10.-0.0.1".
        QCOMPARE(address->text(), QString("10.-0.0.1"));
    }

    // Without the dialog manager's keyboard handling none of these keys moves the focus to another
    // control or presses a button; id 0 is the dialog itself.
    void keys_neither_press_close_nor_move_data()
    {
        QTest::addColumn<int>("focused");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        const int none = Qt::NoModifier;
        const int shift = Qt::ShiftModifier;
        QTest::newRow("Return on Connect") << IDC_CONNECT << int(Qt::Key_Return) << none;
        QTest::newRow("Enter on Connect") << IDC_CONNECT << int(Qt::Key_Enter) << none;
        QTest::newRow("Esc on Connect") << IDC_CONNECT << int(Qt::Key_Escape) << none;
        QTest::newRow("Esc on the dialog") << 0 << int(Qt::Key_Escape) << none;
        QTest::newRow("Return on the dots") << IDC_MENU_BUTTON << int(Qt::Key_Return) << none;
        QTest::newRow("Tab in the address") << IDC_PHONE_IP << int(Qt::Key_Tab) << none;
        QTest::newRow("Shift+Tab in the address") << IDC_PHONE_IP << int(Qt::Key_Backtab) << shift;
        QTest::newRow("Tab on Connect") << IDC_CONNECT << int(Qt::Key_Tab) << none;
        QTest::newRow("Right on Connect") << IDC_CONNECT << int(Qt::Key_Right) << none;
        QTest::newRow("Left on Connect") << IDC_CONNECT << int(Qt::Key_Left) << none;
        QTest::newRow("Up on Connect") << IDC_CONNECT << int(Qt::Key_Up) << none;
        QTest::newRow("Down on Connect") << IDC_CONNECT << int(Qt::Key_Down) << none;
        QTest::newRow("Shift+Down on Connect") << IDC_CONNECT << int(Qt::Key_Down) << shift;
        QTest::newRow("Down on WiFi/LAN") << int(METHOD_WIFI_CLIENT) << int(Qt::Key_Down) << none;
        QTest::newRow("Up on USB") << int(METHOD_USB_CLIENT) << int(Qt::Key_Up) << none;
        QTest::newRow("Right on Audio") << IDC_AUDIO << int(Qt::Key_Right) << none;
        QTest::newRow("Up on Video") << IDC_VIDEO << int(Qt::Key_Up) << none;
        QTest::newRow("Left on the dots") << IDC_MENU_BUTTON << int(Qt::Key_Left) << none;
    }

    void keys_neither_press_close_nor_move()
    {
        QFETCH(int, focused);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        open();
        // Any menu opening is counted instead of shown.
        set_command_menu_exec(count_and_dismiss);
        PhoneStandin phone;
        int port = phone.listen();
        fixture.type(IDC_PHONE_IP, "127.0.0.1");
        fixture.type(IDC_PORT, QString::number(port));
        QWidget* target = focused ? fixture.item(focused) : fixture.dialog;
        target->setFocus();
        // Taken after setFocus, so it is the focus the key press must leave unchanged.
        QWidget* focus_before = fixture.dialog->focusWidget();
        bool audio_before = item_checked(fixture.dialog, IDC_AUDIO);
        bool video_before = item_checked(fixture.dialog, IDC_VIDEO);
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(fixture.dialog->focusWidget(), focus_before);
        QVERIFY(fixture.dialog->isVisible());
        QCOMPARE(video_thread_handle, nullptr);
        QCOMPARE(fixture.text(IDC_CONNECT), QString("Connect"));
        QCOMPARE(int(client_settings.connection_method), int(METHOD_WIFI_CLIENT));
        QCOMPARE(item_checked(fixture.dialog, IDC_AUDIO), audio_before);
        QCOMPARE(item_checked(fixture.dialog, IDC_VIDEO), video_before);
        QCOMPARE(menu_openings, 0);
        // No connection arrives while accept waits, so no key pressed Connect.
        QVERIFY(!phone.accept(100));
    }

    // Where a control acts on the arrow keys itself, it still does: the caret in an edit, the
    // selection in a list.
    void arrows_still_act_inside_edits_and_lists()
    {
        open();
        auto* address = static_cast<QLineEdit*>(fixture.item(IDC_PHONE_IP));
        address->setText("10.0.0.1");
        address->setFocus();
        address->setCursorPosition(3);
        QTest::keyClick(address, Qt::Key_Left);
        // Left moves the caret from 3 to 2; the two Rights below take it on to 4.
        QCOMPARE(address->cursorPosition(), 2);
        QTest::keyClick(address, Qt::Key_Right);
        QTest::keyClick(address, Qt::Key_Right);
        QCOMPARE(address->cursorPosition(), 4);
        QCOMPARE(fixture.dialog->focusWidget(), address);
        QWidget* rotation = fixture.item(IDC_ROTATION);
        rotation->setFocus();
        QTest::keyClick(rotation, Qt::Key_Down);
        QCOMPARE(list_selection(fixture.dialog, IDC_ROTATION), int(ROTATE_PLUS90_CROP));
        {
            // The rotation is read under transform_lock, the same lock taken around the rotation
            // elsewhere in these tests.
            std::lock_guard<std::mutex> guard(stream_state->transform_lock);
            QCOMPARE(stream_state->rotation, int(ROTATE_PLUS90_CROP));
        }
        // Up returns to the first entry, No Rotation.
        QTest::keyClick(rotation, Qt::Key_Up);
        QCOMPARE(list_selection(fixture.dialog, IDC_ROTATION), int(ROTATE_NONE));
        QCOMPARE(fixture.dialog->focusWidget(), rotation);
    }

    void a_shortcut_reaches_the_phone_between_chunks()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        connect_wifi("127.0.0.1", QString::number(port));
        QVERIFY(phone.accept());
        QVERIFY(phone.wait_received(23));
        // Before the stream header nothing can be queued for the stream: the session drops it.
        pending_phone_command.store(-1);
        phone.send_header(320, 240, STREAM_RAW_NV21);
        QVERIFY(eventually([] { return pending_phone_command.load() == 0; }));
        // The key goes to the address field, yet the minus is taken as zoom out rather than typed.
        QTest::keyClick(fixture.item(IDC_PHONE_IP), Qt::Key_Minus);
        QCOMPARE(pending_phone_command.load(), int(CMD_ZOOM_OUT));
        phone.send(chunk_bytes());
        // 23 bytes of video command followed by the 16 of "COMMAND /other 7".
        QVERIFY(phone.wait_received(23 + 16));
        QCOMPARE(phone.received_text(), std::string("COMMAND /videre 320x240COMMAND /other 7"));
        // The pending command clears once it has been sent.
        QVERIFY(eventually([] { return pending_phone_command.load() == 0; }));
    }

    void choosing_a_resolution_saves_the_whole_record()
    {
        ClientSettings settings;
        settings.connection_method = METHOD_WIFI_CLIENT;
        open(settings);
        // A Connect reads (and saves) the address and port; later edits are not read by the list.
        connect_wifi("10.9.8.7", "1023");
        // Typed after Connect: the list's save writes what Connect read, not these edits.
        fixture.type(IDC_PHONE_IP, "192.168.0.1");
        fixture.type(IDC_PORT, "5555");
        // A method click changes client_settings at once, so the list's save includes it.
        fixture.click(METHOD_WIFI_SERVER);
        auto* list = static_cast<QComboBox*>(fixture.item(IDC_RESOLUTION));
        // Index 3 is " 960x720p".
        list->setCurrentIndex(3);
        QCOMPARE(int(client_settings.output_width), 960);
        QCOMPARE(int(client_settings.output_height), 720);
        // The record in memory is wiped, and settings_file(true) is expected to fill it again from
        // the file, so every value below comes from what the list's save wrote.
        client_settings = ClientSettings{};
        settings_file(true);
        QCOMPARE(int(client_settings.output_width), 960);
        QCOMPARE(int(client_settings.output_height), 720);
        QCOMPARE(int(client_settings.connection_method), int(METHOD_WIFI_SERVER));
        // The address and port are the ones Connect read, even though that Connect failed at its
        // port check.
        QCOMPARE(QString(client_settings.phone_ip), QString("10.9.8.7"));
        QCOMPARE(client_settings.phone_port, 1023);
    }

    void the_notes_tooltip_shows_at_once_on_the_other_notifications_data()
    {
        // notification is the code sent with the resolution list's id; shown says whether the
        // notes become visible.
        QTest::addColumn<int>("notification");
        QTest::addColumn<bool>("shown");
        QTest::newRow("focus gained") << int(CBN_SETFOCUS) << true;
        QTest::newRow("focus lost") << int(CBN_KILLFOCUS) << true;
        QTest::newRow("drop-down") << int(CBN_DROPDOWN) << true;
        QTest::newRow("close-up") << int(CBN_CLOSEUP) << true;
        QTest::newRow("selection ended") << int(CBN_SELENDOK) << true;
        // Only a change of selection leaves the notes hidden.
        QTest::newRow("selection change") << int(CBN_SELCHANGE) << false;
    }

    void the_notes_tooltip_shows_at_once_on_the_other_notifications()
    {
        QFETCH(int, notification);
        open();
        QVERIFY(resolution_tooltip);
        QVERIFY(!resolution_tooltip->isVisible());
        // The code reaches the dialog as a WM_COMMAND whose wparam packs the list's id and the
        // notification.
        send_dialog_message(fixture.dialog, WM_COMMAND, make_command_wparam(IDC_RESOLUTION, notification), 0);
        QTEST(resolution_tooltip->isVisible(), "shown");
    }

    // Seen through the timer the notes wait for, not by waiting 30 s.
    void the_notes_stay_30_seconds()
    {
        open();
        QVERIFY(resolution_tooltip);
        // The timer is found by its object name, so renaming it breaks this test.
        auto* hide_timer = resolution_tooltip->findChild<QTimer*>("notes hide timer");
        QVERIFY(hide_timer);
        popup_tooltip(resolution_tooltip);
        QVERIFY(resolution_tooltip->isVisible());
        QVERIFY(hide_timer->isActive());
        QVERIFY(hide_timer->isSingleShot());
        // 30000 ms, fired once.
        QCOMPARE(hide_timer->interval(), 30000);
        // Just started: still shown until the 30 s have run out.
        QVERIFY(hide_timer->remainingTime() > 29000);
        QCoreApplication::processEvents();
        QVERIFY(resolution_tooltip->isVisible());
        // Once they have, the notes go.
        hide_timer->start(0);
        // Restarting the timer with 0 fires it at the next event pass.
        QVERIFY(eventually([] { return !resolution_tooltip->isVisible(); }));
    }

    void the_notes_tooltip_follows_the_list()
    {
        open();
        QWidget* tooltip = resolution_tooltip;
        QVERIFY(tooltip);
        auto* label = qobject_cast<QLabel*>(tooltip);
        QVERIFY(label);
        // Six lines, of which the first and fourth are checked by their text.
        QStringList lines = label->text().split('\n');
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QString("Notes:"));
        QCOMPARE(lines[3], QString(QChar(0xBB)) + " 640x480 is the recommended option for general use.");
        QVERIFY(tooltip->width() <= 600 + 16);
        // Giving the list the focus shows it; so does the mouse entering the list.
        fixture.dialog->activateWindow();
        // The window must be active for a focus change inside it to count.
        QVERIFY(QTest::qWaitForWindowActive(fixture.dialog));
        fixture.item(IDC_RESOLUTION)->setFocus(Qt::MouseFocusReason);
        QVERIFY(tooltip->isVisible());
        // Hidden, so that the Enter below has to show it again.
        tooltip->hide();
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(fixture.item(IDC_RESOLUTION), &enter);
        QVERIFY(tooltip->isVisible());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(fixture.item(IDC_RESOLUTION), &leave);
        // The mouse leaving the list hides the notes.
        QVERIFY(!tooltip->isVisible());
        // The dialog owns it through the list.
        QPointer<QWidget> watched = tooltip;
        // Destroying the dialog deletes the notes, and the QPointer turns null once they are
        // deleted; the global pointer is reset as well.
        fixture.tear_down();
        QVERIFY(!watched);
        QCOMPARE(resolution_tooltip, nullptr);
    }

    void a_click_on_the_notes_reaches_the_control_beneath()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        fixture.type(IDC_PHONE_IP, "127.0.0.1");
        fixture.type(IDC_PORT, QString::number(port));
        QWidget* connect_button = fixture.item(IDC_CONNECT);
        fixture.dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(fixture.dialog));
        // The focus leaves the list for Connect while the mouse rests near Connect's top edge: the
        // notes pop up below the mouse, over the lower part of the button.
        fixture.item(IDC_RESOLUTION)->setFocus(Qt::MouseFocusReason);
        resolution_tooltip->hide();
        // The cursor rests at the top middle of Connect, and the notes appear relative to it.
        QCursor::setPos(connect_button->mapToGlobal(QPoint(connect_button->width() / 2, 0)));
        // The focus leaving the list shows the notes, as the CBN_KILLFOCUS row above does.
        connect_button->setFocus(Qt::MouseFocusReason);
        QVERIFY(resolution_tooltip->isVisible());
        // The part of Connect, in global coordinates, that the notes cover.
        QRect covered = resolution_tooltip->geometry() &
                        QRect(connect_button->mapToGlobal(QPoint(0, 0)), connect_button->size());
        QVERIFY(!covered.isEmpty());
        QPoint point = covered.center();
        // The click goes where the window system sends it: to the window found at that point.
        QWindow* under = QGuiApplication::topLevelAt(point);
        QVERIFY(under);
        QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFromGlobal(point));
        // A started thread, an accepted connection and the Stop caption show that the click
        // reached Connect beneath the notes.
        QVERIFY(video_thread_handle);
        QVERIFY(phone.accept());
        QCOMPARE(fixture.text(IDC_CONNECT), QString("Stop"));
    }

    void rotation_list_sets_the_rotation_at_once()
    {
        open();
        auto* list = static_cast<QComboBox*>(fixture.item(IDC_ROTATION));
        // Rotation values are used directly as list indices, and each choice must show in
        // stream_state before the next one is made.
        for (int position : {ROTATE_PLUS90_CROP, ROTATE_MINUS90_FIT, ROTATE_NONE}) {
            list->setCurrentIndex(position);
            std::lock_guard<std::mutex> guard(stream_state->transform_lock);
            QCOMPARE(stream_state->rotation, position);
        }
    }

    void a_rotation_chosen_during_a_session_reaches_the_shared_memory()
    {
        open();
        PhoneStandin phone;
        int port = phone.listen();
        connect_wifi("127.0.0.1", QString::number(port));
        QVERIFY(phone.accept());
        QVERIFY(phone.wait_received(23));
        phone.send_header(320, 240, STREAM_RAW_NV21);
        // NV21 frames whose left half is white and right half black.
        std::vector<uint8_t> frame(320 * 240 * 3 / 2, 128);
        for (int row = 0; row < 240; row++)
            for (int column = 0; column < 320; column++)
                frame[row * 320 + column] = column < 160 ? 235 : 16;
        auto bright = [this](int column, int row) {
            // video_region holds 3 bytes per pixel, row by row, 320 pixels wide.
            const uint8_t* pixel = fixture.video_region.data() + (row * 320 + column) * 3;
            return pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200;
        };
        auto dark = [this](int column, int row) {
            const uint8_t* pixel = fixture.video_region.data() + (row * 320 + column) * 3;
            return pixel[0] < 50 && pixel[1] < 50 && pixel[2] < 50;
        };
        // Sends a frame, waits until it has gone out, then gives holds a short time to become
        // true; it stops after 100 frames and returns the last result.
        auto stream_until = [&](auto holds) {
            for (int sent = 0; sent < 100 && !holds(); sent++) {
                phone.send(frame, 4080);
                phone.wait_sent();
                eventually(holds, 100);
            }
            return holds();
        };
        // Without rotation the frame's left half is the picture's left half.
        QVERIFY(stream_until([&] { return bright(10, 200) && dark(300, 10); }));
        static_cast<QComboBox*>(fixture.item(IDC_ROTATION))->setCurrentIndex(ROTATE_PLUS90_CROP);
        // Turned by +90 degrees, the frame's left half becomes the picture's top rows.
        QVERIFY(stream_until([&] { return bright(300, 10) && dark(10, 200); }));
        fixture.click(IDC_CONNECT);
        check_idle("Connect");
    }

    void right_click_on_the_background_or_dots_opens_the_menu()
    {
        open();
        set_command_menu_exec(count_and_dismiss);
        // The background and the group boxes let the click through; a control takes it.
        QTest::mouseClick(fixture.dialog, Qt::RightButton, {}, QPoint(3, 3));
        QCOMPARE(menu_openings, 1);
        QWidget* group = fixture.item(IDC_OUTPUT_GROUP);
        // A point inside the group box, 2 by 4 pixels in from its corner.
        QTest::mouseClick(fixture.dialog, Qt::RightButton, {}, group->geometry().topLeft() + QPoint(2, 4));
        QCOMPARE(menu_openings, 2);
        // An enabled control takes the right click itself, so the count stays 2.
        QTest::mouseClick(fixture.item(METHOD_WIFI_CLIENT), Qt::RightButton);
        QCOMPARE(menu_openings, 2);
        // A disabled control takes no click, as during a session.
        enable_item(fixture.dialog, METHOD_USB_CLIENT, false);
        QTest::mouseClick(fixture.item(METHOD_USB_CLIENT), Qt::RightButton);
        QCOMPARE(menu_openings, 3);
        enable_item(fixture.dialog, METHOD_USB_CLIENT, true);
        // A left click on the background opens nothing.
        QTest::mouseClick(fixture.dialog, Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(menu_openings, 3);
        // The dots button opens the menu on an ordinary click.
        fixture.click(IDC_MENU_BUTTON);
        QCOMPARE(menu_openings, 4);
    }

    void closing_the_dialog_ends_the_event_loop()
    {
        open();
        QEventLoop loop;
        // Queued with 0 delay, the close runs only once the loop below has started.
        QTimer::singleShot(0, fixture.dialog, [this] { fixture.dialog->close(); });
        // A 5 s guard ends the loop with 99, so a close that does not end the loop fails the test
        // instead of hanging it.
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(99); });
        // 0 rather than 99 shows that closing the dialog ended the running loop.
        QCOMPARE(loop.exec(), 0);
        QVERIFY(!fixture.dialog->isVisible());
    }
};

QTEST_MAIN(MainDialogTest)
#include "ui_main_dialog.moc"
