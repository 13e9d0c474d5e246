#include "shell/program.h"

#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/message_box.h"
#include "platform/preview_surface.h"
#include "platform/system_error.h"
#include "resources/app_icon.h"
#include "shell/main_dialog.h"
#include "shell/message_box_qt.h"
#include "shell/preview_window.h"
#include "shell/settings_file.h"

QWidget* preview_window = nullptr;

// The compiled-in icons live in this static library; their registration has to be pulled in by hand.
static void register_resources()
{
    Q_INIT_RESOURCE(quillvex);
}

namespace {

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
    int width = std::max(1, placement.width);
    int height = std::max(1, placement.height);
    // The size comes from the phone's stream header: a window larger than the screen would only
    // cost a huge backing store.
    if (QScreen* screen = window->screen()) {
        QRect available = screen->availableGeometry();
        width = std::min(width, std::max(1, available.width()));
        height = std::min(height, std::max(1, available.height()));
    }
    // The request is for the outer rectangle, frame included.
    place_preview_window(window, placement.x, placement.y, width, height);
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

int start_program(const RegionNames& names, ProgramResources* resources)
{
    // The guard is the video region's object, opened and checked but not yet touched: a second copy
    // leaves before anything of the first one's regions changes.
    int guard = acquire_instance_lock(names.video, &resources->video_region, &resources->instance_lock);
    int guard_error = errno;
    if (guard == INSTANCE_LOCK_HELD_ELSEWHERE) {
        show_warning("Quillvex client already running.", "Error");
        return 0;
    }
    // Any other answer leaves the program running without the guard; an object that was refused is
    // reported at the video region's step below.

    video_thread_handle = nullptr;
    audio_thread_handle = nullptr;
    audio_running.store(0);
    video_running.store(0);

    settings_file(true);
    clamp_output_size(&client_settings);
    publish_client_settings();

    if (resources->video_region.descriptor == -1) {
        errno = guard_error;
        show_warning(system_error_text(), "Video Error");
        return 0;
    }
    if (!size_shared_region(&resources->video_region, VIDEO_REGION_BYTES) ||
        !map_shared_view(&resources->video_region)) {
        show_warning(system_error_text(), "Video Error");
        return 0;
    }
    if (!create_shared_region(names.audio, AUDIO_REGION_BYTES, &resources->audio_region) ||
        !map_shared_view(&resources->audio_region)) {
        show_warning(system_error_text(), "Quillvex Audio");
        return 0;
    }
    // The names outlive a run, so a region may still hold the last picture and sound of an earlier
    // one; before the first session a driver must read a black frame and silence. Only with the
    // guard held: without it another copy may be showing its picture there.
    if (guard == INSTANCE_LOCK_ACQUIRED) {
        std::memset(resources->video_region.view, 0, resources->video_region.bytes);
        std::memset(resources->audio_region.view, 0, resources->audio_region.bytes);
    }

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
    // Released, or kept for a session thread that outlived its wait in stop_streaming.
    SessionResources session{resources->state, resources->sockets, resources->video_region, resources->audio_region};
    release_session_resources(&session);
    resources->state = session.state;
    resources->sockets = session.sockets;
    resources->video_region = session.video_region;
    resources->audio_region = session.audio_region;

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

int execute_program(const RegionNames& names)
{
    ProgramResources resources;
    int exit_code = 0;
    if (start_program(names, &resources)) {
        exit_code = QApplication::exec();
        stop_streaming();
    }
    finish_program(&resources);
    return exit_code;
}

int run_program(int argc, char** argv, const RegionNames& names)
{
    // The program takes no command line, so none reaches Qt either.
    (void)argc;
    char program_name[] = "quillvex";
    char* qt_argv[] = {argv && argv[0] ? argv[0] : program_name, nullptr};
    int qt_argc = 1;
    QApplication application(qt_argc, qt_argv);
    install_qt_message_boxes();
    int exit_code = execute_program(names);
    remove_qt_message_boxes();
    return exit_code;
}
