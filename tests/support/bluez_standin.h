// A private message bus with a stand-in of bluetoothd's profile manager on it, for the suites.
//
// start() runs Debian's dbus-daemon on a socket in a fresh temporary folder and points
// DBUS_SYSTEM_BUS_ADDRESS at it, so that the client's system bus is this one. With the manager, a
// thread of its own owns org.bluez there and answers org.bluez.ProfileManager1 as bluetoothd 5.66
// does, unless set_answer says otherwise:
// - RegisterProfile is refused while a profile of the same UUID (from any connection), or one at the
//   same path of the same connection, stands registered; it stands until UnregisterProfile gives it
//   up or its connection leaves the bus;
// - a service record that bluetoothd cannot parse is no reason to refuse: the registration succeeds
//   and bluetoothd publishes what it could read (here: record_readable is false);
// - a known option of the wrong type is refused as invalid arguments.
// Every registration is recorded, and which connections have left the bus. stop_bus() ends the
// daemon at any point: the bus going away. Members are called from the test thread.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum ProfileAnswer {
    PROFILE_ACCEPT = 0,  // as bluetoothd answers
    PROFILE_REFUSE = 1,  // bluetoothd's invalid-arguments error, to every call
    PROFILE_SILENT = 2,  // never answers a call
};

// bluetoothd's errors: their names and texts.
constexpr const char* PROFILE_INVALID_ARGUMENTS = "org.bluez.Error.InvalidArguments";
constexpr const char* PROFILE_REFUSAL_TEXT = "Invalid arguments in method call";
constexpr const char* PROFILE_ALREADY_EXISTS = "org.bluez.Error.AlreadyExists";
constexpr const char* PROFILE_UUID_TAKEN_TEXT = "UUID already registered";
constexpr const char* PROFILE_DOES_NOT_EXIST = "org.bluez.Error.DoesNotExist";

struct ProfileRegistration {
    std::string sender;  // the registering connection's unique name
    std::string path;
    std::string uuid;
    std::vector<std::string> options;  // names, in order
    std::string name, role, record;    // the string options
    bool record_readable = false;      // the record parsed whole (what a phone would find)
    std::string refusal;               // the error it was answered with; empty: accepted or unanswered
    bool standing = false;             // accepted, and neither unregistered nor its connection gone
    bool unregistered = false;         // given up by UnregisterProfile
};

// A dead address, so that a suite never reaches the machine's own system bus.
void point_system_bus_nowhere();

class BluezStandin {
public:
    BluezStandin() = default;
    ~BluezStandin();
    BluezStandin(const BluezStandin&) = delete;
    BluezStandin& operator=(const BluezStandin&) = delete;

    bool start(bool with_manager = true);
    void set_answer(ProfileAnswer answer) { answer_.store(answer); }
    // Every RegisterProfile call so far, in order.
    std::vector<ProfileRegistration> registrations();
    bool wait_registrations(size_t count, int timeout_ms = 5000);
    // How many registrations stand now.
    size_t standing();
    // Whether a connection has left the bus since the manager joined it.
    bool left_bus(const std::string& unique_name);
    void stop_bus();

private:
    void manager_loop();
    static int on_register(sd_bus_message* call, void* self, sd_bus_error* error);
    static int on_unregister(sd_bus_message* call, void* self, sd_bus_error* error);
    static int on_owner_changed(sd_bus_message* signal, void* self, sd_bus_error* error);

    std::string folder_;
    pid_t daemon_ = -1;
    sd_bus* bus_ = nullptr;
    std::thread manager_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> answer_{PROFILE_ACCEPT};
    std::mutex lock_;
    std::vector<ProfileRegistration> registrations_;
    std::vector<std::string> left_;
    std::vector<sd_bus_message*> unanswered_;
};
