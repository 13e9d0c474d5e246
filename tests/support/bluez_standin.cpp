/*
 * Runs a private dbus-daemon in a temporary folder and points DBUS_SYSTEM_BUS_ADDRESS at it. It
 * can also own org.bluez on that bus and serve ProfileManager1 from a background thread. Every
 * RegisterProfile call is recorded, whatever its answer, and the answer depends on answer_.
 * Duplicates are refused the way bluetoothd refuses them, and registrations whose owner leaves the
 * bus are dropped. The bus handlers and the test thread share registrations_, left_ and
 * unanswered_ under lock_. start must come before the queries, and stop_bus or the destructor
 * kills the daemon, then joins the thread and releases held calls.
 */
#include "tests/support/bluez_standin.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/sdp_xml_record.h"

extern char** environ;

namespace {

// Reads one line from fd within timeout_ms.
std::string read_line(int fd, int timeout_ms)
{
    // Polls in 50 ms slices so the deadline is checked often. A partial line left when time runs
    // out, or on end of file, is discarded and the result is empty.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return {};
}

}  // namespace

void point_system_bus_nowhere()
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillvex-test-bus", 1);
}

BluezStandin::~BluezStandin()
{
    // The daemon must be dead before its socket and config are removed; rmdir only succeeds once
    // the folder is empty.
    stop_bus();
    point_system_bus_nowhere();
    if (!folder_.empty()) {
        std::remove((folder_ + "/bus.conf").c_str());
        std::remove((folder_ + "/bus").c_str());
        rmdir(folder_.c_str());
    }
}

bool BluezStandin::start(bool with_manager)
{
    char folder[] = "/tmp/quillvex-bus-XXXXXX";
    if (!mkdtemp(folder))
        return false;
    folder_ = folder;
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path="
        << folder_
        << "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A dup2'd descriptor does not carry O_CLOEXEC, so the daemon keeps the pipe as its stdout
    // while the other ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Its complaints about limits it may not raise here are no concern of the suites.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string config = "--config-file=" + folder_ + "/bus.conf";
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    int spawned = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's copy of the write end lets read_line see end of file if the daemon
    // exits before printing.
    close(out[1]);
    // With --print-address the first stdout line is the bus address; up to 5000 ms is allowed for
    // the daemon to start.
    std::string address = spawned == 0 ? read_line(out[0], 5000) : std::string();
    close(out[0]);
    // Keeps stop_bus from signalling a process that was never started.
    if (spawned != 0)
        daemon_ = -1;
    if (address.empty())
        return false;
    // Must be set before sd_bus_open_system so that the connection below, and the code under test,
    // reach this daemon.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    if (!with_manager)
        return true;

    if (sd_bus_open_system(&bus_) < 0)
        return false;
    static const sd_bus_vtable profile_manager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterProfile", "osa{sv}", "", on_register, 0),
        SD_BUS_METHOD("UnregisterProfile", "o", "", on_unregister, 0),
        SD_BUS_VTABLE_END,
    };
    // NameOwnerChanged is watched so that clients that disconnect can be noticed; the name is
    // requested last, once the methods are ready to answer.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/bluez", "org.bluez.ProfileManager1", profile_manager, this) < 0 ||
        sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", on_owner_changed, this) < 0 ||
        sd_bus_request_name(bus_, "org.bluez", 0) < 0)
        return false;
    manager_ = std::thread([this] { manager_loop(); });
    return true;
}

void BluezStandin::manager_loop()
{
    while (!stopping_.load()) {
        int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0)
            return;  // the bus went away
        // sd_bus_wait takes microseconds: at most 20 ms idle, so a set stopping_ is seen within
        // about one wait.
        if (processed == 0)
            sd_bus_wait(bus_, 20 * 1000);
    }
}

int BluezStandin::on_register(sd_bus_message* call, void* self_pointer, sd_bus_error*)
{
    BluezStandin* self = static_cast<BluezStandin*>(self_pointer);
    ProfileRegistration registration;
    // The unique name of the caller, used to match later unregistering and disconnection.
    registration.sender = sd_bus_message_get_sender(call) ? sd_bus_message_get_sender(call) : "";
    const char* path = nullptr;
    const char* uuid = nullptr;
    bool valid = sd_bus_message_read(call, "os", &path, &uuid) >= 0 &&
                 sd_bus_message_enter_container(call, 'a', "{sv}") >= 0;
    if (valid) {
        registration.path = path;
        registration.uuid = uuid;
        while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(call, "s", &key);
            // Every key is recorded, known or not, so tests can check which options were sent.
            registration.options.push_back(key ? key : "");
            const char* contents = nullptr;
            char type = 0;
            sd_bus_message_peek_type(call, &type, &contents);
            std::string* text = nullptr;
            std::string option = key ? key : "";
            if (option == "Name")
                text = &registration.name;
            else if (option == "Role")
                text = &registration.role;
            else if (option == "ServiceRecord")
                text = &registration.record;
            if (text && contents && std::strcmp(contents, "s") == 0) {
                const char* value = nullptr;
                sd_bus_message_read(call, "v", "s", &value);
                *text = value ? value : "";
            } else {
                // Unknown keys are skipped and do not spoil the call; only Name, Role or
                // ServiceRecord with a non-string value does.
                valid = valid && !text;  // a known option of the wrong type
                sd_bus_message_skip(call, "v");
            }
            sd_bus_message_exit_container(call);
        }
        sd_bus_message_exit_container(call);
    }
    // bluetoothd reads the record only when it publishes it, after it has answered: one it cannot
    // read is accepted all the same.
    if (!registration.record.empty()) {
        sdp_record_t* record = sdp_record_from_xml(registration.record);
        registration.record_readable = record != nullptr;
        if (record)
            sdp_record_free(record);
    }

    int answer = self->answer_.load();
    std::lock_guard<std::mutex> hold(self->lock_);
    const char* refusal = nullptr;
    const char* text = nullptr;
    // A forced refusal or a malformed call is answered before any duplicate check, which the loop
    // below then skips.
    if (answer == PROFILE_REFUSE || !valid) {
        refusal = PROFILE_INVALID_ARGUMENTS;
        text = PROFILE_REFUSAL_TEXT;
    }
    for (const ProfileRegistration& earlier : self->registrations_) {
        if (refusal)
            break;
        if (!earlier.standing)
            continue;
        // Only standing entries count: a refused, unregistered or dropped registration frees its
        // path and UUID again.
        if (earlier.sender == registration.sender && earlier.path == registration.path) {
            refusal = PROFILE_ALREADY_EXISTS;
            text = "Already Exists";
        } else if (strcasecmp(earlier.uuid.c_str(), registration.uuid.c_str()) == 0) {
            refusal = PROFILE_ALREADY_EXISTS;
            text = PROFILE_UUID_TAKEN_TEXT;
        }
    }
    if (answer == PROFILE_SILENT) {
        // The extra reference keeps the call alive without a reply until stop_bus; the entry is
        // recorded as not standing.
        self->unanswered_.push_back(sd_bus_message_ref(call));
    } else if (refusal) {
        registration.refusal = refusal;
        sd_bus_reply_method_errorf(call, refusal, "%s", text);
    } else {
        registration.standing = true;
        sd_bus_reply_method_return(call, "");
    }
    // Refused and unanswered attempts are appended too, so wait_registrations counts calls, not
    // successes.
    self->registrations_.push_back(registration);
    // Returning 1 tells sd-bus the call was handled and a reply, if any, has been sent.
    return 1;
}

int BluezStandin::on_unregister(sd_bus_message* call, void* self_pointer, sd_bus_error*)
{
    BluezStandin* self = static_cast<BluezStandin*>(self_pointer);
    const char* sender = sd_bus_message_get_sender(call);
    const char* path = nullptr;
    // Without a sender the call cannot be matched to any registration, so it is refused as
    // invalid.
    if (sd_bus_message_read(call, "o", &path) < 0 || !sender)
        return sd_bus_reply_method_errorf(call, PROFILE_INVALID_ARGUMENTS, "%s", PROFILE_REFUSAL_TEXT);
    int answer = self->answer_.load();
    std::lock_guard<std::mutex> hold(self->lock_);
    if (answer == PROFILE_SILENT) {
        self->unanswered_.push_back(sd_bus_message_ref(call));
        return 1;
    }
    if (answer == PROFILE_REFUSE)
        return sd_bus_reply_method_errorf(call, PROFILE_INVALID_ARGUMENTS, "%s", PROFILE_REFUSAL_TEXT);
    for (ProfileRegistration& registration : self->registrations_) {
        // Only the first standing entry of that sender and path is released; the unregistered flag
        // lets tests tell this apart from a drop by disconnection.
        if (registration.standing && registration.sender == sender && registration.path == path) {
            registration.standing = false;
            registration.unregistered = true;
            return sd_bus_reply_method_return(call, "");
        }
    }
    return sd_bus_reply_method_errorf(call, PROFILE_DOES_NOT_EXIST, "%s", "Does Not Exist");
}

int BluezStandin::on_owner_changed(sd_bus_message* signal, void* self_pointer, sd_bus_error*)
{
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // Only signals with an empty new owner, where a name was given up or its connection closed,
    // are handled.
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0 || !new_owner || new_owner[0])
        return 0;
    BluezStandin* self = static_cast<BluezStandin*>(self_pointer);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->left_.push_back(name);
    for (ProfileRegistration& registration : self->registrations_)
        if (registration.sender == name)
            registration.standing = false;  // bluetoothd drops a profile whose owner left the bus
    // Returning 0 leaves the signal to any other handlers.
    return 0;
}

std::vector<ProfileRegistration> BluezStandin::registrations()
{
    std::lock_guard<std::mutex> hold(lock_);
    return registrations_;
}

bool BluezStandin::wait_registrations(size_t count, int timeout_ms)
{
    // Polls every 5 ms; a 100 ms timeout gives 20 checks plus the final one below.
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (registrations().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return registrations().size() >= count;
}

size_t BluezStandin::standing()
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t count = 0;
    for (const ProfileRegistration& registration : registrations_)
        count += registration.standing ? 1 : 0;
    return count;
}

bool BluezStandin::left_bus(const std::string& unique_name)
{
    for (int waited = 0; waited < 200; waited += 5) {  // the signal follows the disconnection closely
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const std::string& name : left_)
                if (name == unique_name)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void BluezStandin::stop_bus()
{
    if (daemon_ != -1) {
        // Killing the daemon first drops the connection, so the manager thread's process and wait
        // calls end promptly.
        kill(daemon_, SIGKILL);
        waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
    stopping_.store(true);
    if (manager_.joinable())
        manager_.join();
    // Released only after the join, once no handler can still add to the list.
    for (sd_bus_message* call : unanswered_)
        sd_bus_message_unref(call);
    unanswered_.clear();
    if (bus_)
        bus_ = sd_bus_close_unref(bus_);
}
