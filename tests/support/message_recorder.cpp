/*
 * Keeps every message box request in one module-wide list under a single lock, through a sink that
 * the constructor installs and the destructor removes. Each request is recorded, then either
 * finished at once or, in holding mode, kept in a held list until release_boxes finishes it. All
 * of this state is shared by every recorder, and constructing one clears what an earlier one
 * gathered.
 */
#include "tests/support/message_recorder.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/message_box.h"

namespace {

std::mutex recorder_lock;
std::condition_variable recorder_changed;
std::vector<RecordedMessage> recorded;
std::vector<std::shared_ptr<MessageBoxRequest>> held;
bool hold_boxes = false;

// Text, caption and icon are copied under the lock, and the finish call happens only after the
// lock is dropped.
void record(const std::shared_ptr<MessageBoxRequest>& request)
{
    bool finish_now;
    {
        std::lock_guard<std::mutex> guard(recorder_lock);
        recorded.push_back({request->text, request->caption, request->icon});
        finish_now = !hold_boxes;
        if (!finish_now)
            held.push_back(request);
        // Wakes wait_count on every new record, held or not.
        recorder_changed.notify_all();
    }
    // recorder_lock is never held across finish_message_box, here or in release_boxes.
    if (finish_now)
        finish_message_box(request.get());
}

const MessageBoxSink recorder_sink = {record, nullptr};

}  // namespace

MessageRecorder::MessageRecorder(bool holding)
{
    {
        std::lock_guard<std::mutex> guard(recorder_lock);
        recorded.clear();
        held.clear();
        hold_boxes = holding;
    }
    install_message_box_sink(&recorder_sink);
}

MessageRecorder::~MessageRecorder()
{
    release_boxes();
    // Held boxes are finished before the sink is removed, so none stays open past the recorder.
    install_message_box_sink(nullptr);
}

std::vector<RecordedMessage> MessageRecorder::messages() const
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    return recorded;
}

std::vector<std::string> MessageRecorder::texts() const
{
    std::vector<std::string> result;
    for (const auto& message : messages())
        result.push_back(message.text);
    return result;
}

bool MessageRecorder::wait_count(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> guard(recorder_lock);
    // Returns true at once when enough boxes are already recorded, and false only when timeout_ms
    // passes first.
    return recorder_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                     [&] { return recorded.size() >= count; });
}

void MessageRecorder::release_boxes()
{
    std::vector<std::shared_ptr<MessageBoxRequest>> open;
    {
        std::lock_guard<std::mutex> guard(recorder_lock);
        // Swapping empties held under the lock; boxes recorded after this point wait for a later
        // release.
        open.swap(held);
    }
    for (const auto& request : open)
        finish_message_box(request.get());
}

void MessageRecorder::clear()
{
    std::lock_guard<std::mutex> guard(recorder_lock);
    // Only the record is emptied; boxes still held stay open.
    recorded.clear();
}
