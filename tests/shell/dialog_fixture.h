// The real main dialog and preview window offscreen over a StreamState whose shared regions are two
// ordinary buffers, with every message box going to the recorder and the settings file in a
// temporary folder. For the UI suites; user-interface (test) thread only.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/preview_surface.h"
#include "shell/command_menu.h"
#include "shell/main_dialog.h"
#include "shell/preview_window.h"
#include "shell/program.h"
#include "shell/settings_file.h"
#include "tests/support/message_recorder.h"

// The settings file goes to a folder of the suite's own; call before anything reads it.
inline std::unique_ptr<QTemporaryDir> private_settings_folder()
{
    auto folder = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", folder->path().toUtf8());
    return folder;
}

// Runs the event loop until pred holds or timeout_ms has passed.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct DialogFixture {
    std::vector<uint8_t> video_region = std::vector<uint8_t>(VIDEO_REGION_BYTES);
    std::vector<uint8_t> audio_region = std::vector<uint8_t>(AUDIO_REGION_BYTES);
    std::unique_ptr<MessageRecorder> recorder;
    QWidget* dialog = nullptr;

    // Creates everything as the program does, the dialog from `settings`.
    bool set_up(const ClientSettings& settings = ClientSettings{})
    {
        client_settings = settings;
        video_running.store(0);
        audio_running.store(0);
        pending_phone_command.store(0);
        recorder = std::make_unique<MessageRecorder>();
        link_sockets = new LinkSockets;
        stream_state = new StreamState(video_region.data(), audio_region.data());
        if (init_media() != 1)
            return false;
        dialog = create_main_dialog();
        preview_window = create_preview_window();
        install_accelerators(dialog);
        return dialog != nullptr;
    }

    void tear_down()
    {
        stop_streaming();
        set_command_menu_exec(nullptr);
        delete dialog;
        dialog = nullptr;
        delete preview_window;
        preview_window = nullptr;
        delete stream_state;
        stream_state = nullptr;
        delete link_sockets;
        link_sockets = nullptr;
        reset_preview_surface();
        recorder.reset();
    }

    QWidget* item(int id) const { return dialog_item(dialog, id); }
    QString text(int id) const { return item_text(dialog, id); }
    void click(int id) const { QTest::mouseClick(item(id), Qt::LeftButton); }
    void type(int id, const QString& value) const
    {
        set_item_text(dialog, id, QString());
        QTest::keyClicks(item(id), value);
    }
    bool running() const { return video_running.load() || audio_running.load(); }
};
