// Test-only: the shell's globals and stop_streaming as the program defines them, for the UI suites
// until the program's own module is linked in. Include in exactly one file of a suite.
#pragma once

#include <QWidget>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/video_session.h"
#include "platform/message_box.h"
#include "platform/thread.h"
#include "shell/program.h"

ThreadHandle* video_thread_handle = nullptr;
ThreadHandle* audio_thread_handle = nullptr;
QWidget* preview_window = nullptr;

void stop_streaming()
{
    audio_running.store(0);
    video_running.store(0);
    interrupt_video_session();
    interrupt_audio_session();
    dismiss_message_boxes_of_other_threads();
    for (ThreadHandle** handle : {&video_thread_handle, &audio_thread_handle}) {
        if (!*handle)
            continue;
        wait_thread(*handle, SESSION_STOP_WAIT_MS);
        release_thread(*handle);
        *handle = nullptr;
    }
}
