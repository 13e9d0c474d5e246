#include "shell/program.h"

#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/link_sockets.h"
#include "link/system_error.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/message_box.h"
#include "platform/preview_surface.h"
#include "platform/thread.h"
#include "resources/app_icon.h"
#include "shell/main_dialog.h"
#include "shell/message_box_qt.h"
#include "shell/preview_window.h"
#include "shell/settings_file.h"

ThreadHandle* video_thread_handle = nullptr;
ThreadHandle* audio_thread_handle = nullptr;
QWidget* preview_window = nullptr;

// The compiled-in icons live in this static library; their registration has to be pulled in by hand.
static void register_resources()
{
    Q_INIT_RESOURCE(quillvex);
}

namespace {

constexpr int OUTPUT_WIDTH_MAX = 1280;
constexpr int OUTPUT_HEIGHT_MAX = 960;
constexpr int STOP_POLL_MS = 50;

// Threads that stop_streaming gave up on. Kept unreleased so their end can still be seen; user-interface
// thread only.
std::vector<ThreadHandle*> left_threads;

// What the teardown could not release because a session thread might still use it. Reachable from here
// on purpose until the process ends.
struct AbandonedResources {
    StreamState* state = nullptr;
    LinkSockets* sockets = nullptr;
    SharedRegion video_region;
    SharedRegion audio_region;
};
AbandonedResources abandoned;

// The preview window that placements go to; null again should Qt delete it.
QPointer<QWidget> preview_guard;

// Placement requests come from the drawing thread; the queued call reaches the user-interface thread
// only while the application is there to take it.
std::mutex placement_lock;
bool placement_accepting = false;

void apply_preview_placement()
{
    PreviewPlacement placement;
    if (!take_preview_placement(&placement) || !preview_guard)
        return;
    QWidget* window = preview_guard;
    // The request is for the outer rectangle; Qt places the client area, so the frame is taken off
    // (nothing while the window has never been shown).
    QRect outer = window->frameGeometry();
    QRect inner = window->geometry();
    int left = inner.x() - outer.x();
    int top = inner.y() - outer.y();
    int width = std::max(1, placement.width - (outer.width() - inner.width()));
    int height = std::max(1, placement.height - (outer.height() - inner.height()));
    // The size comes from the phone's stream header: a window larger than the screen would only
    // cost a huge backing store.
    if (QScreen* screen = window->screen()) {
        QRect available = screen->availableGeometry();
        width = std::min(width, std::max(1, available.width()));
        height = std::min(height, std::max(1, available.height()));
    }
    window->setGeometry(placement.x + left, placement.y + top, width, height);
    window->raise();
}

void post_preview_placement()
{
    std::lock_guard<std::mutex> guard(placement_lock);
    if (placement_accepting)
        QMetaObject::invokeMethod(QCoreApplication::instance(), apply_preview_placement, Qt::QueuedConnection);
}

void accept_preview_placements(bool accept)
{
    {
        std::lock_guard<std::mutex> guard(placement_lock);
        placement_accepting = accept && QCoreApplication::instance() != nullptr;
    }
    install_preview_placement_notify(accept ? post_preview_placement : nullptr);
}

void release_ended_left_threads()
{
    auto still_running = std::partition(left_threads.begin(), left_threads.end(),
                                        [](ThreadHandle* thread) { return !thread_has_ended(thread); });
    for (auto it = still_running; it != left_threads.end(); ++it)
        release_thread(*it);
    left_threads.erase(still_running, left_threads.end());
}

// Waits for one session thread within the bound, then releases its handle and sets it to null.
void stop_session_thread(ThreadHandle** handle)
{
    ThreadHandle* thread = *handle;
    if (!thread)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SESSION_STOP_WAIT_MS);
    bool ended = false;
    for (;;) {
        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count();
        if (left_ms < 0)
            left_ms = 0;
        if (wait_thread(thread, static_cast<int>(std::min<long long>(left_ms, STOP_POLL_MS)))) {
            ended = true;
            break;
        }
        if (left_ms <= STOP_POLL_MS)
            break;
        // A box asked for after the first dismissal would otherwise hold the thread to the bound.
        dismiss_message_boxes_of_other_threads();
    }
    if (ended)
        release_thread(thread);
    else
        left_threads.push_back(thread);
    *handle = nullptr;
}

void show_warning(const char* text, const char* caption)
{
    show_message_box(text, caption, MESSAGE_ICON_WARNING);
}

}  // namespace

void clamp_output_size(ClientSettings* settings)
{
    if (settings->output_width > OUTPUT_WIDTH_MAX || settings->output_height > OUTPUT_HEIGHT_MAX) {
        settings->output_width = OUTPUT_WIDTH_MAX;
        settings->output_height = OUTPUT_HEIGHT_MAX;
    }
    // The pipeline needs both sizes positive; only a damaged or hand-edited file gives others.
    if (settings->output_width <= 0 || settings->output_height <= 0) {
        ClientSettings defaults;
        settings->output_width = defaults.output_width;
        settings->output_height = defaults.output_height;
    }
}

void stop_streaming()
{
    // Both flags first, so both sessions are told at once; then every blocking point is woken: the
    // connections are shut down (a receive returns) and any box a session shows is dismissed.
    audio_running.store(0);
    video_running.store(0);
    interrupt_video_session();
    interrupt_audio_session();
    dismiss_message_boxes_of_other_threads();
    stop_session_thread(&video_thread_handle);
    stop_session_thread(&audio_thread_handle);
    release_ended_left_threads();
}

int session_threads_left_running()
{
    release_ended_left_threads();
    return static_cast<int>(left_threads.size());
}

int start_program(ProgramResources* resources)
{
    if (acquire_instance_lock(INSTANCE_LOCK_NAME, &resources->instance_lock) == INSTANCE_LOCK_HELD_ELSEWHERE) {
        show_warning("Quillvex client already running.", "Error");
        return 0;
    }
    // Any other failure of the guard leaves the program running without it.

    video_thread_handle = nullptr;
    audio_thread_handle = nullptr;
    audio_running.store(0);
    video_running.store(0);

    settings_file(true);
    clamp_output_size(&client_settings);

    if (!create_shared_region(VIDEO_REGION_NAME, VIDEO_REGION_BYTES, &resources->video_region) ||
        !map_shared_view(&resources->video_region)) {
        show_warning(system_error_text(), "Video Error");
        return 0;
    }
    if (!create_shared_region(AUDIO_REGION_NAME, AUDIO_REGION_BYTES, &resources->audio_region) ||
        !map_shared_view(&resources->audio_region)) {
        show_warning(system_error_text(), "Quillvex Audio");
        return 0;
    }
    // The names outlive a run, so a region may still hold the last picture and sound of an earlier
    // one; before the first session a driver must read a black frame and silence. Only done here,
    // with the guard taken, so a refused copy never wipes the running one's picture.
    std::memset(resources->video_region.view, 0, resources->video_region.bytes);
    std::memset(resources->audio_region.view, 0, resources->audio_region.bytes);

    resources->sockets = new LinkSockets;
    link_sockets = resources->sockets;
    resources->state = new StreamState(resources->video_region.view, resources->audio_region.view);
    stream_state = resources->state;
    if (!init_media())
        return 0;

    resources->dialog = create_main_dialog();
    if (!resources->dialog)
        return 0;  // nothing could end the loop
    preview_window = create_preview_window();
    resources->preview = preview_window;
    preview_guard = preview_window;
    if (preview_window) {
        // Closing the dialog ends the program even while the preview is shown.
        preview_window->setAttribute(Qt::WA_QuitOnClose, false);
    }

    register_resources();
    QIcon icon;
    icon.addFile(APP_ICON_16_PATH, QSize(16, 16));
    icon.addFile(APP_ICON_32_PATH, QSize(32, 32));
    resources->dialog->setWindowIcon(icon);
    if (preview_window)
        preview_window->setWindowIcon(icon);

    accept_preview_placements(true);
    install_accelerators(resources->dialog);
    return 1;
}

void finish_program(ProgramResources* resources)
{
    if (resources->preview)
        accept_preview_placements(false);
    if (session_threads_left_running() == 0) {
        if (resources->state) {
            if (stream_state == resources->state)
                stream_state = nullptr;
            delete resources->state;
            resources->state = nullptr;
        }
        if (resources->sockets) {
            if (link_sockets == resources->sockets)
                link_sockets = nullptr;
            delete resources->sockets;
            resources->sockets = nullptr;
        }
        unmap_shared_view(&resources->audio_region);
        close_shared_region(&resources->audio_region);
        unmap_shared_view(&resources->video_region);
        close_shared_region(&resources->video_region);
    } else {
        // There is no forced end here: a session thread still running may use the record, the
        // sockets and both regions at any moment, so they are kept (and leaked) until the process
        // ends rather than released under it.
        abandoned.state = resources->state;
        abandoned.sockets = resources->sockets;
        abandoned.video_region = resources->video_region;
        abandoned.audio_region = resources->audio_region;
        resources->state = nullptr;
        resources->sockets = nullptr;
        resources->video_region = SharedRegion{};
        resources->audio_region = SharedRegion{};
    }

    if (resources->preview) {
        // The window goes; nothing may be announced to it any more.
        install_preview_notify(nullptr, nullptr);
        if (preview_window == resources->preview)
            preview_window = nullptr;
        delete resources->preview.data();
        resources->preview = nullptr;
    }

    release_instance_lock(&resources->instance_lock);

    // The dialog stays until the very end, as it does after Quit.
    delete resources->dialog.data();
    resources->dialog = nullptr;
}

int run_program(int argc, char** argv)
{
    // The program takes no command line, so none reaches Qt either.
    (void)argc;
    char program_name[] = "quillvex";
    char* qt_argv[] = {argv && argv[0] ? argv[0] : program_name, nullptr};
    int qt_argc = 1;
    QApplication application(qt_argc, qt_argv);
    install_qt_message_boxes();

    ProgramResources resources;
    int exit_code = 0;
    if (start_program(&resources)) {
        exit_code = application.exec();
        stop_streaming();
    }
    finish_program(&resources);
    remove_qt_message_boxes();
    return exit_code;
}
