// The command menu and the preview window offscreen: the entries, what each choice does under the
// queueing conditions, Quit, and the preview's show, hide, painting and placement.
#include <QAction>
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtTest>

#include <thread>

#include "tests/shell/dialog_fixture.h"

namespace {

// The text of the entry the next menu "chooses"; empty dismisses it.
QString entry_to_choose;
int menus_run = 0;
QList<QAction*> last_entries;
QStringList last_texts;
QList<bool> last_enabled;
QList<bool> last_separators;

// Records the text, enabled state and separator flag of every action in menu order, so index i of
// each list describes the same entry. It returns the action whose text matches entry_to_choose
// (the last one, if several match), or null when that text is empty or matches nothing, and a null
// return is what dismisses the menu.
QAction* choose_by_text(QMenu* menu, const QPoint&)
{
    menus_run++;
    last_texts.clear();
    last_enabled.clear();
    last_separators.clear();
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
        last_texts << action->text();
        last_enabled << action->isEnabled();
        last_separators << action->isSeparator();
        // The empty check is needed because separators carry empty text, so without it choosing ""
        // would return a separator instead of dismissing.
        if (!entry_to_choose.isEmpty() && action->text() == entry_to_choose)
            chosen = action;
    }
    return chosen;
}

// An action that belongs to no menu, as a stale or foreign choice.
QAction* choose_foreign(QMenu*, const QPoint&)
{
    // Static, so the pointer stays valid after the call. It has the text "Quit" and data set, yet
    // belongs to no menu, so only its membership tells it apart from the real entry.
    static QAction foreign("Quit");
    foreign.setData(1);
    return &foreign;
}

// Publishes a frame of w x h pixels as the drawing thread does, from a thread of its own, while the
// user-interface thread handles no events.
void publish_from_drawing_thread(int width, int height, void (*fill)(uint8_t*, int, int))
{
    // The width and height are captured by value. The join makes the call synchronous: once it
    // returns the frame is published, but the user-interface thread has not yet handled the
    // resulting events.
    std::thread drawing([=] {
        uint8_t* pixels = preview_back_buffer(width, height);
        // With no back buffer nothing is published, and a test waiting for the frame then fails.
        if (!pixels)
            return;
        fill(pixels, width, height);
        publish_preview_frame();
    });
    drawing.join();
}

// Four quadrants, BGR: blue, green / red, white.
void fill_quadrants(uint8_t* pixels, int width, int height)
{
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Three bytes per pixel, rows packed without padding. For width 4, pixel (3,1) starts
            // at byte (1*4+3)*3 = 21.
            uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * 3;
            bool right = x >= width / 2;
            bool bottom = y >= height / 2;
            // For a 4x2 frame, right means x >= 2 and bottom means y >= 1. Top-left gets B=255
            // (blue), top-right G=255 (green), bottom-left R=255 (red), and bottom-right all three
            // (white).
            p[0] = (!right && !bottom) || (right && bottom) ? 255 : 0;
            p[1] = (right && !bottom) || (right && bottom) ? 255 : 0;
            p[2] = bottom ? 255 : 0;
        }
}

}  // namespace

class CommandMenuTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> settings_folder;
    DialogFixture fixture;

    // The entry is set before the menu is shown because the exec hook reads it when the menu runs.
    void choose(const QString& text)
    {
        entry_to_choose = text;
        show_command_menu(fixture.dialog);
    }

private slots:
    void initTestCase() { settings_folder = private_settings_folder(); }

    // The hook is installed again for each test because a test may replace it with choose_foreign.
    // menus_run restarts at zero.
    void init()
    {
        QVERIFY(fixture.set_up());
        set_command_menu_exec(choose_by_text);
        menus_run = 0;
    }

    void cleanup()
    {
        fixture.tear_down();
        // Cleared so a choice made in one test never carries into the next.
        entry_to_choose.clear();
    }

    void the_menu_holds_its_nine_entries()
    {
        choose("");
        QCOMPARE(menus_run, 1);
        QCOMPARE(last_texts, QStringList({"Show camera output", "", "QuillvexX Commands", "Auto-Focus (Ctrl+A)",
                                          "Toggle Flash LED (Ctrl+L)", "Zoom in (+)", "Zoom out (-)", "", "Quit"}));
        QCOMPARE(last_separators, QList<bool>({false, true, false, false, false, false, false, true, false}));
        // Index 2 is the header "QuillvexX Commands", which is shown but disabled.
        QCOMPARE(last_enabled[2], false);
        for (int i : {0, 3, 4, 5, 6, 8})
            QVERIFY(last_enabled[i]);
    }

    // running goes into video_running, pending preloads pending_phone_command, and mode sets the
    // stream mode. queued is the expected value afterwards. In the "flash waits" row it stays
    // CMD_TOGGLE_FLASH, since a waiting command is not replaced.
    void a_phone_command_is_queued_only_under_the_three_conditions_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("running");
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("queued");
        QTest::newRow("auto-focus") << "Auto-Focus (Ctrl+A)" << 1 << 0 << int(STREAM_RAW_NV21) << int(CMD_AUTOFOCUS);
        QTest::newRow("flash") << "Toggle Flash LED (Ctrl+L)" << 1 << 0 << int(STREAM_MJPEG) << int(CMD_TOGGLE_FLASH);
        QTest::newRow("zoom in") << "Zoom in (+)" << 1 << 0 << int(STREAM_RAW_NV21) << int(CMD_ZOOM_IN);
        QTest::newRow("zoom out") << "Zoom out (-)" << 1 << 0 << int(STREAM_RAW_NV21) << int(CMD_ZOOM_OUT);
        QTest::newRow("zoom in during H.263") << "Zoom in (+)" << 1 << 0 << int(STREAM_H263) << 0;
        QTest::newRow("auto-focus while flash waits")
            << "Auto-Focus (Ctrl+A)" << 1 << int(CMD_TOGGLE_FLASH) << int(STREAM_RAW_NV21) << int(CMD_TOGGLE_FLASH);
        QTest::newRow("no video session") << "Zoom out (-)" << 0 << 0 << int(STREAM_RAW_NV21) << 0;
        QTest::newRow("dismissed") << "" << 1 << 0 << int(STREAM_RAW_NV21) << 0;
        QTest::newRow("the header") << "QuillvexX Commands" << 1 << 0 << int(STREAM_RAW_NV21) << 0;
    }

    void a_phone_command_is_queued_only_under_the_three_conditions()
    {
        QFETCH(QString, entry);
        QFETCH(int, running);
        QFETCH(int, pending);
        QFETCH(int, mode);
        video_running.store(static_cast<uint8_t>(running));
        pending_phone_command.store(pending);
        stream_state->stream_mode.store(mode);
        choose(entry);
        QTEST(pending_phone_command.load(), "queued");
        QVERIFY(!preview_window->isVisible());
        QCOMPARE(stream_state->preview_visible.load(), 0);
        QVERIFY(fixture.dialog->isVisible());
        // Reset so the next row and the teardown do not see a running video session.
        video_running.store(0);
    }

    void a_choice_from_outside_the_menu_does_nothing()
    {
        set_command_menu_exec(choose_foreign);
        QEventLoop loop;
        // The menu is shown from inside the loop so that a real Quit would end it with 0. The
        // timer's 99 after 200 ms therefore proves the foreign "Quit" ended nothing.
        QTimer::singleShot(0, &loop, [this] { show_command_menu(fixture.dialog); });
        QTimer::singleShot(200, &loop, [&loop] { loop.exit(99); });
        QCOMPARE(loop.exec(), 99);
    }

    void show_camera_output_shows_hides_and_shows_again()
    {
        int width = 0;
        int height = 0;
        // The place and size are set before the first show so that the last checks can prove a
        // hide and show keeps them.
        preview_window->move(150, 160);
        preview_window->resize(300, 200);
        choose("Show camera output");
        QVERIFY(preview_window->isVisible());
        QCOMPARE(stream_state->preview_visible.load(), 1);
        preview_client_size(&width, &height);
        QCOMPARE(QSize(width, height), QSize(300, 200));
        // A second choice only brings it to the front.
        choose("Show camera output");
        QVERIFY(preview_window->isVisible());
        QCOMPARE(stream_state->preview_visible.load(), 1);
        preview_window->resize(260, 180);
        preview_client_size(&width, &height);
        QCOMPARE(QSize(width, height), QSize(260, 180));
        // Closing hides it and clears the flag; it is not destroyed.
        QVERIFY(!preview_window->close());
        QVERIFY(!preview_window->isVisible());
        QCOMPARE(stream_state->preview_visible.load(), 0);
        preview_client_size(&width, &height);
        // A hidden preview reports a client size of 0x0.
        QCOMPARE(QSize(width, height), QSize(0, 0));
        choose("Show camera output");
        QVERIFY(preview_window->isVisible());
        QCOMPARE(stream_state->preview_visible.load(), 1);
        QCOMPARE(preview_window->pos(), QPoint(150, 160));
        QCOMPARE(preview_window->size(), QSize(260, 180));
    }

    void the_preview_window_starts_hidden_at_its_place()
    {
        QVERIFY(!preview_window->isVisible());
        QCOMPARE(preview_window->windowTitle(), QString("Quillvex Video"));
        QCOMPARE(preview_window->pos(), QPoint(400, 200));
        QCOMPARE(preview_window->size(), QSize(320, 240));
        int width = -1;
        int height = -1;
        preview_client_size(&width, &height);
        QCOMPARE(QSize(width, height), QSize(0, 0));
    }

    void the_preview_paints_the_newest_frame_stretched()
    {
        choose("Show camera output");
        preview_window->resize(320, 240);
        QImage before = preview_window->grab().toImage();
        // Before any frame is published, the client area is painted black.
        QCOMPARE(before.pixelColor(10, 10), QColor(Qt::black));
        // An old frame, then the newest: only the newest is painted, stretched over the client area.
        publish_from_drawing_thread(8, 8, [](uint8_t* p, int w, int h) { std::memset(p, 0x40, size_t(w) * h * 3); });
        publish_from_drawing_thread(4, 2, fill_quadrants);
        // Polled because painting happens only once the user-interface thread handles the publish.
        QVERIFY(eventually([] { return preview_window->grab().toImage().pixelColor(10, 10) != QColor(Qt::black); }));
        QImage image = preview_window->grab().toImage();
        QCOMPARE(image.size(), QSize(320, 240));
        // The 4x2 frame stretched to 320x240 gives each source pixel an 80x120 block. So (40,30)
        // comes from source (0,0) and is blue, (280,30) from (3,0) green, (40,210) from (0,1) red,
        // and (280,210) from (3,1) white.
        QCOMPARE(image.pixelColor(40, 30), QColor(0, 0, 255));
        QCOMPARE(image.pixelColor(280, 30), QColor(0, 255, 0));
        QCOMPARE(image.pixelColor(40, 210), QColor(255, 0, 0));
        QCOMPARE(image.pixelColor(280, 210), QColor(255, 255, 255));
    }

    void quit_ends_the_event_loop_and_the_dialog_stays()
    {
        QEventLoop loop;
        // Quit is chosen inside the loop. An exit code of 0 means Quit ended it, while 99 means
        // the 5 s timer fired first.
        QTimer::singleShot(0, &loop, [this] { choose("Quit"); });
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(99); });
        QCOMPARE(loop.exec(), 0);
        QVERIFY(fixture.dialog->isVisible());
    }
};

QTEST_MAIN(CommandMenuTest)
#include "ui_command_menu.moc"
