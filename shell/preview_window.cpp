#include "shell/preview_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QImage>
#include <QMargins>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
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
        place_outer(QRect(400, 200, 320, 240));
    }

    // The window system places the client area; the outer rectangle asked for includes the frame.
    // A window manager tells the frame only once the window is shown (and forgets it again while
    // the window is hidden), so the last frame known (none at first) is taken off, and the outer
    // rectangle is applied again as soon as the frame turns out otherwise. That lasts until the
    // window is hidden, or until it is moved or sized from elsewhere before it is shown.
    void place_outer(const QRect& outer)
    {
        wanted_outer = outer;
        outer_pending = true;
        apply_outer(frame_margins());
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
        follow_frame();
        set_preview_client_size(width(), height());
        follow_frame_later();
    }

    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        set_preview_client_size(0, 0);
        outer_pending = false;
    }

    void moveEvent(QMoveEvent* event) override
    {
        QWidget::moveEvent(event);
        follow_frame_later();
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        if (isVisible())
            set_preview_client_size(width(), height());
        follow_frame_later();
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
        // The first paint comes once the window manager has framed the window.
        follow_frame_later();
    }

private:
    // The frame as the window system tells it now, else the last one it told.
    QMargins frame_margins()
    {
        QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        if (!margins.isNull())
            known_margins = margins;
        return known_margins;
    }

    void apply_outer(const QMargins& margins)
    {
        applied_margins = margins;
        applied_geometry = QRect(wanted_outer.x() + margins.left(), wanted_outer.y() + margins.top(),
                                 std::max(1, wanted_outer.width() - margins.left() - margins.right()),
                                 std::max(1, wanted_outer.height() - margins.top() - margins.bottom()));
        setGeometry(applied_geometry);
        applied_geometry = geometry();
    }

    // Applies the outer rectangle again when the frame has turned out other than the one taken off,
    // unless the window has been moved or sized from elsewhere since.
    void follow_frame()
    {
        if (!outer_pending || !isVisible())
            return;
        if (geometry() != applied_geometry) {
            outer_pending = false;
            return;
        }
        QMargins margins = frame_margins();
        if (margins != applied_margins)
            apply_outer(margins);
    }

    // From an event that may tell of the frame, where the geometry is not to be changed.
    void follow_frame_later()
    {
        if (outer_pending && isVisible() && frame_margins() != applied_margins)
            QMetaObject::invokeMethod(this, [this] { follow_frame(); }, Qt::QueuedConnection);
    }

    QRect wanted_outer;
    bool outer_pending = false;
    QMargins known_margins;
    QMargins applied_margins;
    QRect applied_geometry;  // the client area that the last application gave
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

void place_preview_window(QWidget* window, int x, int y, int width, int height)
{
    if (auto* preview = dynamic_cast<PreviewWindow*>(window))
        preview->place_outer(QRect(x, y, width, height));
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
