// The Qt message boxes: a session thread's box is shown on the user-interface thread without owner or
// modality and holds its thread until closed; Stop's dismissal closes it (or keeps a box still on its
// way from ever showing); a box of the user-interface thread is modal there; a box is as wide as its
// caption needs. Offscreen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>

#include <atomic>
#include <thread>

#include "platform/message_box.h"
#include "shell/message_box_qt.h"
#include "tests/support/qt_application.h"
#include "tests/support/stream_fixture.h"

namespace {

QUILLVEX_QT_APPLICATION_FOR_TESTS;

QMessageBox* shown_box()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Runs the event loop of this (the user-interface) thread until pred holds.
bool serving_until(const auto& pred, int timeout_ms = 5000)
{
    return eventually(
        [&] {
            QCoreApplication::processEvents();
            return pred();
        },
        timeout_ms);
}

class QtMessageBoxes : public ::testing::Test {
protected:
    void SetUp() override { install_qt_message_boxes(); }
    void TearDown() override
    {
        remove_qt_message_boxes();
        if (session.joinable())
            session.join();
        QCoreApplication::processEvents();
    }

    // A session thread that asks for a box and notes when it is let go.
    void session_shows(const char* text, const char* caption, int icon)
    {
        session = std::thread([=, this] {
            show_message_box(text, caption, icon);
            returned.store(true);
        });
    }

    std::thread session;
    std::atomic<bool> returned{false};
};

}  // namespace

TEST_F(QtMessageBoxes, SessionBoxIsShownWithoutModalityAndHoldsItsThreadUntilClosed)
{
    struct Case {
        int icon;
        QMessageBox::Icon shown_icon;
    };
    for (const Case& c : {Case{MESSAGE_ICON_WARNING, QMessageBox::Warning},
                          Case{MESSAGE_ICON_INFORMATION, QMessageBox::Information}}) {
        SCOPED_TRACE(c.icon);
        returned.store(false);
        session_shows("Connection lost!\n", "Error", c.icon);
        ASSERT_TRUE(serving_until([] { return shown_box() != nullptr; }));
        QMessageBox* box = shown_box();
        EXPECT_EQ(box->text(), QString("Connection lost!\n"));
        EXPECT_EQ(box->windowTitle(), QString("Error"));
        EXPECT_EQ(box->icon(), c.shown_icon);
        EXPECT_EQ(box->parentWidget(), nullptr);
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

        // Held while the box is open, even with the loop running.
        EXPECT_FALSE(serving_until([&] { return returned.load(); }, 200));
        box->button(QMessageBox::Ok)->click();
        EXPECT_TRUE(serving_until([&] { return returned.load(); }));
        session.join();
        EXPECT_TRUE(serving_until([] { return shown_box() == nullptr; }));
    }
}

TEST_F(QtMessageBoxes, BoxIsWideEnoughForItsCaptionBesideTheTitleBarButtons)
{
    // The caption carries the meaning; the text is a word.
    const QString caption = "Could not set service on bluetooth socket";
    session_shows("Busy", "Could not set service on bluetooth socket", MESSAGE_ICON_WARNING);
    ASSERT_TRUE(serving_until([] { return shown_box() != nullptr; }));
    QMessageBox* box = shown_box();
    EXPECT_EQ(box->windowTitle(), caption);
    EXPECT_EQ(box->text(), QString("Busy"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // The caption in the application font, and a close, a maximise and a minimise button of the
    // title bar's height beside it.
    int buttons = 3 * box->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, box);
    EXPECT_GE(box->width(), QFontMetrics(QApplication::font()).horizontalAdvance(caption) + buttons);
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(serving_until([&] { return returned.load(); }));
}

TEST_F(QtMessageBoxes, DismissalClosesAShownBoxAndOneStillOnItsWay)
{
    for (bool shown_first : {true, false}) {
        SCOPED_TRACE(shown_first ? "shown" : "on its way");
        returned.store(false);
        session_shows("Invalid data stream!", "Error", MESSAGE_ICON_WARNING);
        if (shown_first) {
            ASSERT_TRUE(serving_until([] { return shown_box() != nullptr; }));
        } else {
            // No event is served here, so the box cannot have been made yet.
            ASSERT_TRUE(eventually([] { return dismiss_message_boxes_of_other_threads() == 1; }));
        }
        // Stop dismisses on the user-interface thread without serving any event meanwhile.
        dismiss_message_boxes_of_other_threads();
        EXPECT_TRUE(eventually([&] { return returned.load(); }));
        session.join();
        EXPECT_TRUE(serving_until([] { return shown_box() == nullptr; }));
        EXPECT_FALSE(serving_until([] { return shown_box() != nullptr; }, 100));
    }
}

TEST_F(QtMessageBoxes, BoxOfTheUserInterfaceThreadIsModal)
{
    bool was_modal = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        was_modal = box && box->text() == QString("Quillvex client already running.");
        if (box)
            box->button(QMessageBox::Ok)->click();
    });
    show_message_box("Quillvex client already running.", "Error", MESSAGE_ICON_WARNING);
    EXPECT_TRUE(was_modal);
}

TEST_F(QtMessageBoxes, RemovalLetsAWaitingThreadGo)
{
    session_shows("Connection lost!", "Error", MESSAGE_ICON_WARNING);
    ASSERT_TRUE(serving_until([] { return shown_box() != nullptr; }));
    remove_qt_message_boxes();
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
}
