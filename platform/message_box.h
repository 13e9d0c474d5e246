// Message boxes without an owner window, callable from any thread.
//
// `show_message_box` hands the box to the installed sink and returns once the box is finished: closed
// by the user, or dismissed by `dismiss_message_boxes_of_other_threads` (the shell's Stop does that, so
// a session thread held by a box never outlives its bounded wait). The shell installs a sink that
// shows a Qt box on the user-interface thread; tests install a recorder. Without a sink a box is
// written to standard error and finished at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

enum MessageIcon {
    MESSAGE_ICON_WARNING = 0x30,
    MESSAGE_ICON_INFORMATION = 0x40,
};

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    int icon = MESSAGE_ICON_WARNING;
    std::thread::id asking_thread;
    // Set through finish_message_box only.
    bool finished = false;
};

struct MessageBoxSink {
    // Called on the asking thread. The box must end with finish_message_box(request), now or later,
    // from any thread.
    void (*show)(const std::shared_ptr<MessageBoxRequest>& request);
    // Called when a box is dismissed from outside; closes it if it is open. May be null.
    void (*close)(const std::shared_ptr<MessageBoxRequest>& request);
};

// Installs the sink (null restores the standard-error default). Call with no box open.
void install_message_box_sink(const MessageBoxSink* sink);

// Shows the box and returns when it is finished. Any thread.
void show_message_box(const char* text, const char* caption, int icon);

// A session's failure: a warning box, shown only while the session is still `wanted`. After Stop the
// connection was shut down on purpose, and a box would only hold the thread past Stop's wait.
// Any thread.
void report(const std::atomic<uint8_t>& wanted, const char* text, const char* caption = "Error");

// Marks the box finished and wakes its asking thread. Harmless on a finished box.
void finish_message_box(MessageBoxRequest* request);

// Finishes every open box that a thread other than the caller asked for, and has the sink close it.
// Returns the number dismissed.
int dismiss_message_boxes_of_other_threads();
