#include "shell/preview_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <atomic>

#include "pipeline/stream_state.h"
#include "platform/preview_surface.h"
#include "shell/dialog_template.h"

namespace {

class PreviewWindow;

// The one connected window; user-interface thread only.
QPointer<PreviewWindow> connected_window;
// Set by the drawing thread when it has posted a notice that is not yet handled, so a busy
// user-interface thread gets one notice and not one per frame.
std::atomic<bool> frame_notice_posted{false};

void take_frame_notice();

// Drawing thread: post and return.
void frame_ready()
{
    if (frame_notice_posted.exchange(true))
        return;
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, take_frame_notice, Qt::QueuedConnection);
}

class PreviewWindow : public QWidget {
public:
    PreviewWindow()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowCloseButtonHint)
    {
        setWindowTitle("Quillvex Video");
        setAttribute(Qt::WA_QuitOnClose, false);
        setAttribute(Qt::WA_OpaquePaintEvent);
        move(400, 200);
        resize(320, 240);
    }

    ~PreviewWindow() override
    {
        if (connected_window == this) {
            install_preview_notify(nullptr, nullptr);
            set_preview_client_size(0, 0);
        }
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        preview_wnd_proc(this, WM_CLOSE, 0, 0);
    }

    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        set_preview_client_size(width(), height());
    }

    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        set_preview_client_size(0, 0);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (isVisible())
            set_preview_client_size(width(), height());
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const uint8_t* pixels = nullptr;
        int frame_width = 0;
        int frame_height = 0;
        if (acquire_preview_frame(&pixels, &frame_width, &frame_height) && pixels && frame_width > 0 &&
            frame_height > 0) {
            QImage frame(pixels, frame_width, frame_height, frame_width * 3, QImage::Format_BGR888);
            painter.drawImage(rect(), frame);
        } else {
            painter.fillRect(rect(), Qt::black);
        }
    }
};

void take_frame_notice()
{
    frame_notice_posted.store(false);
    if (connected_window && connected_window->isVisible())
        connected_window->update();
}

}  // namespace

QWidget* create_preview_window()
{
    auto* window = new PreviewWindow;
    connected_window = window;
    frame_notice_posted.store(false);
    set_preview_client_size(0, 0);
    // The placement that a session asks for is the program's to apply.
    install_preview_notify(frame_ready, nullptr);
    return window;
}

intptr_t preview_wnd_proc(QWidget* window, int message, uintptr_t, intptr_t)
{
    if (message != WM_CLOSE)
        return 0;
    // The flag first: from the next frame on nothing is drawn for the window.
    if (stream_state)
        stream_state->preview_visible.store(0);
    window->hide();
    return 1;
}
