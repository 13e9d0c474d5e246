#include "shell/message_box_qt.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/message_box.h"

namespace {

// A box of another thread, from its request until it is finished; or the mark of one that was
// dismissed before it could be handed over.
struct HandedBox {
    std::shared_ptr<MessageBoxRequest> request;
    QPointer<QMessageBox> box;  // set once the user-interface thread has made it
    bool closed = false;        // dismissed before or after it was made
};

// Guards the list and `accepting`. Taken before the platform's own lock, never while holding it.
std::mutex handed_lock;
std::vector<HandedBox> handed_boxes;
bool accepting = false;  // the QApplication can take queued calls

bool on_ui_thread()
{
    QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The caption names the step that failed, and a window manager cuts a title that does not fit
// beside its buttons: the box is made at least as wide as the caption in the application font, with
// room for a window icon and three buttons of the title bar's height and a margin of one more. The
// box's own layout gets the width as its least, so the box sizes itself around it as it does around
// its text; no wider than half the screen, which the box may always take.
void fit_caption(QMessageBox* box)
{
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid)
        return;
    constexpr int TITLE_BAR_SQUARES = 5;
    int title_bar = box->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, box);
    int width = QFontMetrics(QApplication::font()).horizontalAdvance(box->windowTitle()) +
                TITLE_BAR_SQUARES * title_bar;
    if (QScreen* screen = box->screen())
        width = std::min(width, std::min(screen->availableGeometry().width() / 2, 1000));
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

QMessageBox* make_box(const MessageBoxRequest& request)
{
    auto* box = new QMessageBox(request.icon == MESSAGE_ICON_INFORMATION ? QMessageBox::Information
                                                                          : QMessageBox::Warning,
                                QString::fromLocal8Bit(request.caption.c_str()),
                                QString::fromLocal8Bit(request.text.c_str()), QMessageBox::Ok);
    // A box never keeps the program alive nor ends it by closing.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    fit_caption(box);
    return box;
}

std::vector<HandedBox>::iterator find_handed(const MessageBoxRequest* request)
{
    return std::find_if(handed_boxes.begin(), handed_boxes.end(),
                        [&](const HandedBox& entry) { return entry.request.get() == request; });
}

void finished_on_ui(const std::shared_ptr<MessageBoxRequest>& request)
{
    QPointer<QMessageBox> box;
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        auto entry = find_handed(request.get());
        if (entry != handed_boxes.end()) {
            box = entry->box;
            handed_boxes.erase(entry);
        }
    }
    if (box)
        box->deleteLater();
    finish_message_box(request.get());
}

void open_on_ui(const std::shared_ptr<MessageBoxRequest>& request)
{
    std::lock_guard<std::mutex> guard(handed_lock);
    auto entry = find_handed(request.get());
    if (entry == handed_boxes.end())
        return;
    if (entry->closed) {
        handed_boxes.erase(entry);
        return;
    }
    QMessageBox* box = make_box(*request);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QMessageBox::finished, box, [request](int) { finished_on_ui(request); });
    entry->box = box;
    box->show();
}

void close_box_on_ui(QPointer<QMessageBox> box)
{
    if (!box)
        return;
    box->disconnect();
    box->hide();
    box->deleteLater();
}

void show_box(const std::shared_ptr<MessageBoxRequest>& request)
{
    if (on_ui_thread()) {
        QMessageBox* box = make_box(*request);
        box->exec();
        delete box;
        finish_message_box(request.get());
        return;
    }
    std::lock_guard<std::mutex> guard(handed_lock);
    auto early = find_handed(request.get());
    if (early != handed_boxes.end()) {
        // Dismissed between its registration and this call: it is finished already.
        handed_boxes.erase(early);
        return;
    }
    if (!accepting) {
        std::fprintf(stderr, "[%s] %s\n", request->caption.c_str(), request->text.c_str());
        finish_message_box(request.get());
        return;
    }
    handed_boxes.push_back({request, nullptr, false});
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [request] { open_on_ui(request); }, Qt::QueuedConnection);
}

void close_box(const std::shared_ptr<MessageBoxRequest>& request)
{
    QPointer<QMessageBox> box;
    bool here = on_ui_thread();
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        auto entry = find_handed(request.get());
        if (entry == handed_boxes.end()) {
            // Not handed over yet: the mark keeps show_box from handing it over at all.
            handed_boxes.push_back({request, nullptr, true});
            return;
        }
        entry->closed = true;
        if (!entry->box)
            return;  // the queued opening sees the mark and shows nothing
        box = entry->box;
        handed_boxes.erase(entry);
        if (!here) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [box] { close_box_on_ui(box); }, Qt::QueuedConnection);
            return;
        }
    }
    close_box_on_ui(box);
}

const MessageBoxSink qt_sink = {show_box, close_box};

}  // namespace

void install_qt_message_boxes()
{
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        accepting = QCoreApplication::instance() != nullptr;
    }
    install_message_box_sink(&qt_sink);
}

void remove_qt_message_boxes()
{
    install_message_box_sink(nullptr);
    std::vector<HandedBox> left;
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        accepting = false;
        left.swap(handed_boxes);
    }
    for (HandedBox& entry : left) {
        if (entry.box) {
            entry.box->disconnect();
            delete entry.box.data();
        }
        finish_message_box(entry.request.get());
    }
}
