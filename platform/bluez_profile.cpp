#include "platform/bluez_profile.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int WAIT_STEP_MS = 50;
// A flood of messages from a hostile peer must not keep a call from reaching its checks.
constexpr int DRAIN_LIMIT = 64;

// The connection that carries our registrations; null until one is needed.
sd_bus* system_bus = nullptr;

struct Registration {
    std::string uuid;
    std::string path;
};
// Registrations that bluetoothd accepted on system_bus and that stand.
std::vector<Registration> registrations;
// Numbers the object paths, so that a new registration never meets an earlier one's path.
int profile_serial = 0;

struct Reply {
    bool arrived = false;
    bool error = false;
    bool no_reply = false;  // sd-bus's own answer for a connection that ended before the reply
    char text[256] = {};
};

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Copies text into reason, cut at a character boundary of UTF-8 where it does not fit.
void copy_reason(const char* text, char* reason, int reason_chars)
{
    if (reason_chars <= 0)
        return;
    size_t length = std::strlen(text);
    size_t room = static_cast<size_t>(reason_chars) - 1;
    if (length > room) {
        length = room;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            length--;
    }
    std::memcpy(reason, text, length);
    reason[length] = '\0';
}

int on_reply(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    Reply* reply = static_cast<Reply*>(userdata);
    reply->arrived = true;
    const sd_bus_error* error = sd_bus_message_get_error(message);
    if (error) {
        reply->error = true;
        reply->no_reply = sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY);
        const char* text = error->message && error->message[0] ? error->message : error->name;
        copy_reason(text ? text : "", reply->text, sizeof reply->text);
    }
    return 0;
}

// Closes the connection without flushing it: a peer that does not read must not hold us.
void drop_bus()
{
    if (system_bus)
        system_bus = sd_bus_close_unref(system_bus);
    registrations.clear();  // bluetoothd drops what a connection registered when it leaves
}

// Reads what has arrived since the last call, without waiting: a bus that went away shows as the end
// of the connection. Calls to our object paths are answered with sd-bus's unknown-object error.
bool bus_still_open()
{
    for (int i = 0; i < DRAIN_LIMIT; i++)
        if (sd_bus_process(system_bus, nullptr) <= 0)
            break;
    return sd_bus_is_open(system_bus) > 0;
}

int fail_with_errno(int negative_errno)
{
    errno = -negative_errno;
    return 0;
}

// Processes the bus until the reply has arrived, the deadline has passed or keep_waiting gives up.
int wait_for_reply(Reply* reply, long long deadline_ms, int (*keep_waiting)())
{
    for (;;) {
        int processed = sd_bus_process(system_bus, nullptr);
        if (reply->arrived)
            return 1;
        if (processed < 0)
            return fail_with_errno(processed);
        long long left_ms = deadline_ms - monotonic_ms();
        if (left_ms <= 0)
            return fail_with_errno(-ETIMEDOUT);
        if (keep_waiting && !keep_waiting())
            return fail_with_errno(-ECANCELED);
        if (processed > 0)
            continue;
        int waited = sd_bus_wait(system_bus, static_cast<uint64_t>(std::min<long long>(left_ms, WAIT_STEP_MS)) * 1000);
        if (waited < 0 && waited != -EINTR)
            return fail_with_errno(waited);
    }
}

// Sends a call to the profile manager and waits for its reply.
int call_manager(sd_bus_message* call, long long deadline_ms, int (*keep_waiting)(), Reply* reply)
{
    sd_bus_slot* pending = nullptr;
    // sd-bus's own time-out comes after ours, so that a silent daemon reads as our time-out.
    int result = sd_bus_call_async(system_bus, &pending, call, on_reply, reply,
                                   static_cast<uint64_t>(PROFILE_REGISTER_WAIT_MS + 1000) * 1000);
    int waited = result < 0 ? fail_with_errno(result) : wait_for_reply(reply, deadline_ms, keep_waiting);
    int error = errno;
    // Unreferencing the slot cancels a reply still to come, which would otherwise write to *reply.
    sd_bus_slot_unref(pending);
    errno = error;
    return waited;
}

sd_bus_message* new_manager_call(const char* method)
{
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(system_bus, &call, "org.bluez", "/org/bluez", "org.bluez.ProfileManager1",
                                       method) < 0)
        return nullptr;
    return call;
}

int send_registration(const char* path, const char* uuid, const char* name, const char* record_xml,
                      long long deadline_ms, int (*keep_waiting)(), Reply* reply)
{
    sd_bus_message* call = new_manager_call("RegisterProfile");
    int result = call ? 0 : -ENOMEM;
    if (call)
        result = sd_bus_message_append(call, "osa{sv}", path, uuid, 3, "Name", "s", name, "Role", "s", "server",
                                       "ServiceRecord", "s", record_xml);
    int waited = result < 0 ? fail_with_errno(result) : call_manager(call, deadline_ms, keep_waiting, reply);
    int error = errno;
    sd_bus_message_unref(call);
    errno = error;
    return waited;
}

}  // namespace

int register_bluez_profile(const char* uuid, const char* name, const char* record_xml, int (*keep_waiting)(),
                           char* reason, int reason_chars)
{
    copy_reason("", reason, reason_chars);
    long long deadline_ms = monotonic_ms() + PROFILE_REGISTER_WAIT_MS;
    if (system_bus && !bus_still_open())
        drop_bus();
    if (!system_bus) {
        int opened = sd_bus_open_system(&system_bus);
        if (opened < 0) {
            system_bus = nullptr;
            return fail_with_errno(opened);
        }
    }

    char path[64];
    std::snprintf(path, sizeof path, "/org/quillvex/serial_port%d", profile_serial++);
    Reply reply;
    int answered = send_registration(path, uuid, name, record_xml, deadline_ms, keep_waiting, &reply);
    int error = errno;
    bool open = sd_bus_is_open(system_bus) > 0;
    int result = 0;
    if (!answered) {
        errno = error;
    } else if (reply.error && reply.no_reply && !open) {
        errno = ECONNRESET;  // the connection ended before the daemon answered
    } else if (reply.error) {
        copy_reason(reply.text, reason, reason_chars);
    } else {
        registrations.push_back({uuid, path});
        result = 1;
    }
    if (!result && (registrations.empty() || !open)) {
        error = errno;
        drop_bus();
        errno = error;
    }
    return result;
}

void unregister_bluez_profile(const char* uuid, int (*keep_waiting)())
{
    auto found = registrations.begin();
    while (found != registrations.end() && found->uuid != uuid)
        found++;
    if (found == registrations.end())
        return;
    int error = errno;
    if (!bus_still_open()) {
        drop_bus();
        errno = error;
        return;
    }
    long long deadline_ms = monotonic_ms() + PROFILE_REGISTER_WAIT_MS;
    sd_bus_message* call = new_manager_call("UnregisterProfile");
    Reply reply;
    bool confirmed = call && sd_bus_message_append(call, "o", found->path.c_str()) >= 0 &&
                     call_manager(call, deadline_ms, keep_waiting, &reply) && !reply.error;
    sd_bus_message_unref(call);
    if (confirmed)
        registrations.erase(found);
    // Unconfirmed, the registration may stand: closing the connection that made it ends it as surely.
    if (!confirmed || registrations.empty())
        drop_bus();
    errno = error;
}
