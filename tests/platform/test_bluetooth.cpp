// The serial-port announcement: the record as bluetoothd reads it and the phone then reads it back,
// and its registration with a stand-in bluetoothd on a private bus: accepted, refused, refused again
// while it stands, withdrawn, nobody on the bus, no bus, a bus that went away, a daemon that never
// answers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/bluez_profile.h"
#include "tests/support/descriptors.h"
#include "tests/support/bluez_standin.h"
#include "tests/support/sdp_xml_record.h"

namespace {

// The 128-bit form of a record's UUID, as a phone compares it.
std::string uuid128_text(const uuid_t* uuid)
{
    uuid_t* full = sdp_uuid_to_uuid128(uuid);
    char text[MAX_LEN_UUID_STR] = {};
    sdp_uuid2strn(full, text, sizeof text);
    free(full);
    return text;
}

// The record as bluetoothd parses it, then as the phone receives it: encoded and decoded again.
sdp_record_t* record_on_the_wire(const std::string& xml)
{
    sdp_record_t* made = sdp_record_from_xml(xml);
    if (!made)
        return nullptr;
    sdp_buf_t bytes{};
    int generated = sdp_gen_record_pdu(made, &bytes);
    sdp_record_free(made);
    if (generated < 0)
        return nullptr;
    int scanned = 0;
    sdp_record_t* decoded = sdp_extract_pdu(bytes.data, static_cast<int>(bytes.data_size), &scanned);
    free(bytes.data);
    return decoded;
}

void free_protocol_list(void* list, void*)
{
    sdp_list_free(static_cast<sdp_list_t*>(list), nullptr);
}

// Checks the record a phone finds: the serial-port class, L2CAP below RFCOMM on the channel, the
// public browse group, the name and the comment.
void expect_serial_port_record(const std::string& xml, int channel, const char* name, const char* comment)
{
    sdp_record_t* record = record_on_the_wire(xml);
    ASSERT_NE(record, nullptr) << xml;

    sdp_list_t* classes = nullptr;
    ASSERT_EQ(sdp_get_service_classes(record, &classes), 0);
    ASSERT_NE(classes, nullptr);
    EXPECT_EQ(classes->next, nullptr) << "one class";
    EXPECT_STRCASEEQ(uuid128_text(static_cast<uuid_t*>(classes->data)).c_str(),
                     "00001101-0000-1000-8000-00805F9B34FB");
    sdp_list_free(classes, free);

    sdp_list_t* protocols = nullptr;
    ASSERT_EQ(sdp_get_access_protos(record, &protocols), 0);
    EXPECT_EQ(sdp_get_proto_port(protocols, RFCOMM_UUID), channel);
    // One protocol stack, L2CAP below RFCOMM: each layer a sequence that starts with its UUID.
    ASSERT_NE(protocols, nullptr);
    EXPECT_EQ(protocols->next, nullptr);
    std::vector<uint16_t> stack;
    for (sdp_list_t* layer = static_cast<sdp_list_t*>(protocols->data); layer; layer = layer->next)
        stack.push_back(static_cast<sdp_data_t*>(layer->data)->val.uuid.value.uuid16);
    EXPECT_EQ(stack, (std::vector<uint16_t>{L2CAP_UUID, RFCOMM_UUID}));
    sdp_list_foreach(protocols, free_protocol_list, nullptr);
    sdp_list_free(protocols, nullptr);

    uuid_t group;
    sdp_list_t* groups = nullptr;
    ASSERT_EQ(sdp_get_browse_groups(record, &groups), 0);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(uuid128_text(static_cast<uuid_t*>(groups->data)), uuid128_text(sdp_uuid16_create(&group, PUBLIC_BROWSE_GROUP)));
    sdp_list_free(groups, free);

    char text[64] = {};
    ASSERT_EQ(sdp_get_service_name(record, text, sizeof text), 0);
    EXPECT_STREQ(text, name);
    ASSERT_EQ(sdp_get_service_desc(record, text, sizeof text), 0);
    EXPECT_STREQ(text, comment);
    sdp_record_free(record);
}

struct Outcome {
    int result;
    int error;
    std::string reason;
};

Outcome announce(int channel, int (*keep_waiting)() = nullptr)
{
    char reason[255];
    errno = 0;
    int result = announce_serial_port_service(channel, "Quillvex", "Android webcam", keep_waiting, reason, sizeof reason);
    return {result, errno, reason};
}

class BluetoothAnnouncement : public ::testing::Test {
protected:
    // A connection kept from an earlier test's bus is found closed and dropped by a failing call, so
    // that descriptors are counted from a state without one.
    void SetUp() override
    {
        point_system_bus_nowhere();
        announce(1);
    }
    void TearDown() override { point_system_bus_nowhere(); }
};

}  // namespace

TEST(BluetoothRecord, CarriesSerialPortClassChannelNameAndComment)
{
    struct Case {
        int channel;
        const char* name;
        const char* comment;
    };
    for (const Case& c : {Case{1, "Quillvex", "Android webcam"}, Case{12, "Quillvex", "Android webcam"},
                          Case{30, "A & B <\"c\">", "it's"}}) {
        SCOPED_TRACE(c.channel);
        expect_serial_port_record(serial_port_record_xml(c.channel, c.name, c.comment), c.channel, c.name, c.comment);
    }
}

TEST_F(BluetoothAnnouncement, EachFailureIsReportedWithItsReasonAndLeavesNothingOpen)
{
    struct Case {
        const char* name;
        bool bus;
        bool manager;
        ProfileAnswer answer;
        int error;           // 0: the reason is a text
        const char* reason;  // part of it
    };
    const Case cases[] = {
        {"no system bus", false, false, PROFILE_ACCEPT, ENOENT, ""},
        {"no bluetoothd on the bus", true, false, PROFILE_ACCEPT, 0, "org.bluez"},
        {"registration refused", true, true, PROFILE_REFUSE, 0, PROFILE_REFUSAL_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BluezStandin daemon;
        if (c.bus) {
            ASSERT_TRUE(daemon.start(c.manager));
        }
        daemon.set_answer(c.answer);
        int before = open_descriptors();
        Outcome outcome = announce(5);
        EXPECT_EQ(outcome.result, 0);
        if (c.error) {
            EXPECT_EQ(outcome.error, c.error);
            EXPECT_EQ(outcome.reason, "");
        } else {
            EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
        }
        EXPECT_EQ(open_descriptors(), before) << "a connection without a registration is dropped";
        if (c.manager) {
            ASSERT_EQ(daemon.registrations().size(), 1u);
            EXPECT_TRUE(daemon.left_bus(daemon.registrations()[0].sender));
        }
    }
}

TEST_F(BluetoothAnnouncement, AcceptedProfileIsOurOwnWithTheRecordAndKeepsItsConnection)
{
    BluezStandin daemon;
    ASSERT_TRUE(daemon.start());
    int before = open_descriptors();
    EXPECT_EQ(announce(7).result, 1);
    EXPECT_EQ(open_descriptors(), before + 1) << "the connection stays while the record is wanted";
    ASSERT_EQ(daemon.registrations().size(), 1u);
    ProfileRegistration first = daemon.registrations()[0];
    EXPECT_EQ(first.uuid, SERIAL_PORT_PROFILE_UUID);
    EXPECT_STRCASENE(first.uuid.c_str(), "00001101-0000-1000-8000-00805f9b34fb")
        << "bluetoothd would take the channel of a profile it knows";
    EXPECT_EQ(first.options, (std::vector<std::string>{"Name", "Role", "ServiceRecord"})) << "no Channel of its own";
    EXPECT_EQ(first.name, "Quillvex");
    EXPECT_EQ(first.role, "server");
    EXPECT_TRUE(first.record_readable);
    expect_serial_port_record(first.record, 7, "Quillvex", "Android webcam");

    // bluetoothd refuses the UUID while it stands; the refusal keeps the connection, and with it the
    // first registration.
    Outcome again = announce(8);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.reason, PROFILE_UUID_TAKEN_TEXT);
    EXPECT_FALSE(daemon.left_bus(first.sender));
    EXPECT_EQ(daemon.standing(), 1u);
    ASSERT_EQ(daemon.registrations().size(), 2u);
    EXPECT_EQ(daemon.registrations()[1].sender, first.sender) << "one connection for all";
    EXPECT_NE(daemon.registrations()[1].path, first.path);
    EXPECT_EQ(open_descriptors(), before + 1);
    withdraw_serial_port_service(nullptr);
}

TEST_F(BluetoothAnnouncement, WithdrawalFreesTheUuidWhateverTheDaemonAnswers)
{
    // Unconfirmed, the withdrawal closes the connection, and bluetoothd drops what it registered.
    static std::atomic<int> asked{0};
    struct Case {
        const char* name;
        ProfileAnswer answer;
        bool confirmed;
    };
    const Case cases[] = {
        {"confirmed", PROFILE_ACCEPT, true},
        {"refused", PROFILE_REFUSE, false},
        {"never answered, given up", PROFILE_SILENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BluezStandin daemon;
        ASSERT_TRUE(daemon.start());
        int before = open_descriptors();
        ASSERT_EQ(announce(7).result, 1);
        daemon.set_answer(c.answer);
        asked.store(0);
        errno = EPIPE;
        withdraw_serial_port_service(+[] { return asked.fetch_add(1) < 3 ? 1 : 0; });
        EXPECT_EQ(errno, EPIPE) << "left for the caller's report";
        EXPECT_EQ(open_descriptors(), before) << "no registration left to keep a connection for";
        ProfileRegistration first = daemon.registrations()[0];
        EXPECT_EQ(first.unregistered, c.confirmed);
        EXPECT_TRUE(daemon.left_bus(first.sender));
        EXPECT_EQ(daemon.standing(), 0u);

        daemon.set_answer(PROFILE_ACCEPT);
        EXPECT_EQ(announce(8).result, 1) << "the UUID is free again";
        EXPECT_EQ(daemon.standing(), 1u);
        withdraw_serial_port_service(nullptr);
    }
}

TEST_F(BluetoothAnnouncement, BusThatWentAwayIsReplacedAtTheNextAnnouncement)
{
    BluezStandin first;
    ASSERT_TRUE(first.start());
    EXPECT_EQ(announce(3).result, 1);
    first.stop_bus();  // the connection's far end is gone; writing to it must not end the program

    BluezStandin second;
    ASSERT_TRUE(second.start());
    EXPECT_EQ(announce(4).result, 1);
    ASSERT_EQ(second.registrations().size(), 1u);
    expect_serial_port_record(second.registrations()[0].record, 4, "Quillvex", "Android webcam");
}

TEST_F(BluetoothAnnouncement, PeerThatNeverAnswersHoldsTheCallOnlyWithinItsBound)
{
    // A silent bluetoothd, and a socket that never speaks D-Bus at all (the wait is then for the
    // bus's greeting). Given up at once when asked; otherwise ended by the bound.
    static std::atomic<int> asked{0};
    struct Case {
        const char* name;
        bool silent_daemon;
        bool given_up;
    };
    const Case cases[] = {
        {"silent daemon, given up", true, true},
        {"silent daemon, bound", true, false},
        {"mute socket, bound", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BluezStandin daemon;
        int mute = -1;
        std::string mute_path = "/tmp/quillvex-mute-" + std::to_string(getpid());
        if (c.silent_daemon) {
            ASSERT_TRUE(daemon.start());
            daemon.set_answer(PROFILE_SILENT);
        } else {
            mute = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mute_path.c_str());
            unlink(mute_path.c_str());
            ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(mute, 4), 0);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + mute_path).c_str(), 1);
        }
        int before = open_descriptors();
        asked.store(0);
        int (*keep_waiting)() = c.given_up ? +[] { return asked.fetch_add(1) < 3 ? 1 : 0; } : nullptr;
        auto call = std::async(std::launch::async, [keep_waiting] { return announce(6, keep_waiting); });
        ASSERT_EQ(call.wait_for(std::chrono::milliseconds(PROFILE_REGISTER_WAIT_MS + 3000)), std::future_status::ready);
        Outcome outcome = call.get();
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.error, c.given_up ? ECANCELED : ETIMEDOUT);
        EXPECT_EQ(outcome.reason, "");
        EXPECT_EQ(open_descriptors(), before);
        if (c.given_up) {
            EXPECT_EQ(asked.load(), 4) << "asked between waits";
        }
        if (mute != -1) {
            close(mute);
            unlink(mute_path.c_str());
        }
    }
}
