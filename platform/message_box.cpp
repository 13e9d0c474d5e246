/*
 * Keeps every open box in one list under one lock, so a thread can wait for its own box while
 * another thread dismisses it. show_message_box records the request and passes it to the installed
 * sink, or to the standard-error default. It does this outside the lock, then sleeps on the shared
 * condition until finish_message_box or a dismissal sets the box's flag. Dismissal marks the boxes
 * of other threads finished under the lock and calls the sink's close only afterwards.
 */
#include "platform/message_box.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex box_lock;
std::condition_variable box_finished;
std::vector<std::shared_ptr<MessageBoxRequest>> open_boxes;
const MessageBoxSink* current_sink = nullptr;

void show_on_stderr(const std::shared_ptr<MessageBoxRequest>& request)
{
    std::fprintf(stderr, "[%s] %s\n", request->caption.c_str(), request->text.c_str());
    finish_message_box(request.get());
}

const MessageBoxSink stderr_sink = {show_on_stderr, nullptr};

}  // namespace

void report(const std::atomic<uint8_t>& wanted, const char* text, const char* caption)
{
    if (wanted.load())
        show_message_box(text, caption, MESSAGE_ICON_WARNING);
}

void install_message_box_sink(const MessageBoxSink* sink)
{
    std::lock_guard<std::mutex> guard(box_lock);
    current_sink = sink;
}

void show_message_box(const char* text, const char* caption, int icon)
{
    auto request = std::make_shared<MessageBoxRequest>();
    request->text = text ? text : "";
    request->caption = caption ? caption : "";
    request->icon = icon;
    request->asking_thread = std::this_thread::get_id();
    const MessageBoxSink* sink;
    {
        std::lock_guard<std::mutex> guard(box_lock);
        open_boxes.push_back(request);
        sink = current_sink ? current_sink : &stderr_sink;
    }
    // The sink is called without the lock held, because the default sink finishes the box at once
    // through finish_message_box, which takes the lock itself.
    sink->show(request);
    std::unique_lock<std::mutex> guard(box_lock);
    box_finished.wait(guard, [&] { return request->finished; });
    open_boxes.erase(std::remove(open_boxes.begin(), open_boxes.end(), request), open_boxes.end());
}

void finish_message_box(MessageBoxRequest* request)
{
    std::lock_guard<std::mutex> guard(box_lock);
    request->finished = true;
    box_finished.notify_all();
}

int dismiss_message_boxes_of_other_threads()
{
    std::vector<std::shared_ptr<MessageBoxRequest>> dismissed;
    const MessageBoxSink* sink;
    {
        std::lock_guard<std::mutex> guard(box_lock);
        sink = current_sink;
        for (const auto& request : open_boxes) {
            if (request->asking_thread != std::this_thread::get_id() && !request->finished) {
                request->finished = true;
                dismissed.push_back(request);
            }
        }
        // One condition serves every box, so all waiters wake and each rechecks only its own
        // request's flag.
        box_finished.notify_all();
    }
    // close runs after the lock is released, so a sink that answers close by calling
    // finish_message_box does not block on box_lock.
    if (sink && sink->close)
        for (const auto& request : dismissed)
            sink->close(request);
    return static_cast<int>(dismissed.size());
}
