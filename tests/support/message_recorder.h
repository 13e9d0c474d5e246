// Records every message box instead of showing it, so the suites can assert text, caption and icon.
// Installed for the life of the object. In holding mode a box stays open until release_boxes() or a
// dismissal from outside, so a suite can show a session thread held by a box.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct RecordedMessage {
    std::string text;
    std::string caption;
    int icon;
    bool operator==(const RecordedMessage&) const = default;
};

// So that a failed comparison shows the box, not its bytes.
inline void PrintTo(const RecordedMessage& message, std::ostream* out)
{
    *out << "{\"" << message.text << "\", \"" << message.caption << "\", icon " << message.icon << "}";
}

class MessageRecorder {
public:
    explicit MessageRecorder(bool holding = false);
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<RecordedMessage> messages() const;
    std::vector<std::string> texts() const;
    // Waits until at least count boxes have been shown.
    bool wait_count(size_t count, int timeout_ms = 5000) const;
    // Finishes every box held open so far.
    void release_boxes();
    void clear();
};
