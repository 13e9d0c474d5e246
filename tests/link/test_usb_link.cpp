// The USB link through a fake adb (tests/support/fake_adb.h): listings and what follows from them,
// the result, the message and its icon, and the command lines run before the message; the same
// listings through the pure classification on their literal bytes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/adb_listing.h"
#include "link/usb_link.h"
#include "tests/support/descriptors.h"
#include "tests/support/fake_adb.h"
#include "tests/support/message_recorder.h"

namespace {

using namespace std::string_literals;

const std::string adb_not_found = "ADB executable not found. Did you move QuillvexApp.exe from the install folder?";
const std::string no_device =
    "Unable to detect any devices.\nPlease refer to the FAQ at quillvex.example for manual USB set-up info.";
const std::string empty_list =
    "No devices detected.\nPlease ensure you have manufacturer device drivers installed and \"USB Debugging\" is "
    "enabled on the phone.\nMore info available in FAQ at quillvex.example";
const std::string offline =
    "Device is offline.\nPlease disable, then re-enable \"USB Debugging\" under Applications->Development on the "
    "device.\nMore info available in FAQ at quillvex.example";

const std::string start = "./adb/adb start-server";
const std::string devices = "./adb/adb devices";
const std::string kill_server = "./adb/adb kill-server";

const std::string header = "List of devices attached\n";

struct Outcome {
    UsbLinkResult result = USB_ADB_NOT_FOUND;
    std::vector<RecordedMessage> messages;
    // The commands logged when the message showed (or at the end when there was none).
    std::vector<std::string> commands_at_message;
    std::vector<std::string> commands_at_end;
    std::string line_buffer;
};

// Runs the preparation on a thread of its own while every box is held open, so that the commands
// logged by the time the box showed can be seen.
Outcome run_prepare(FakeAdb& adb, MessageRecorder& recorder, int port = 4747)
{
    Outcome outcome;
    char line_buffer[USB_LINE_BUFFER_CHARS];
    std::memset(line_buffer, 'z', sizeof line_buffer);
    std::atomic<bool> done{false};
    std::thread preparing([&] {
        outcome.result = prepare_usb_link(line_buffer, port);
        done = true;
    });
    bool snapped = false;
    for (size_t shown = 0; !done;) {
        if (recorder.wait_count(shown + 1, 20)) {
            if (!snapped)
                outcome.commands_at_message = adb.commands();
            snapped = true;
            ++shown;
            recorder.release_boxes();
        }
    }
    preparing.join();
    outcome.messages = recorder.messages();
    outcome.commands_at_end = adb.commands();
    if (!snapped)
        outcome.commands_at_message = outcome.commands_at_end;
    outcome.line_buffer.assign(line_buffer, strnlen(line_buffer, sizeof line_buffer));
    return outcome;
}

struct UsbLinkTest : ::testing::Test {
    MessageRecorder recorder{true};
};

}  // namespace

TEST_F(UsbLinkTest, ListingDecidesResultMessageAndCommands)
{
    struct Case {
        const char* name;
        std::string listing;
        int port;
        UsbLinkResult result;
        std::vector<RecordedMessage> messages;
        std::vector<std::string> commands;
    };
    const std::vector<RecordedMessage> none;
    const std::vector<RecordedMessage> no_device_box{{no_device, "Error", 0x40}};
    const std::vector<RecordedMessage> empty_list_box{{empty_list, "Error", 0x40}};
    const std::vector<std::string> listed{start, devices};
    const std::string forward_4747 = "./adb/adb forward tcp:4747 tcp:4747";
    const std::string long_serial(70, 'S');
    const Case cases[] = {
        {"ready device", header + "0123456789ABCDEF\tdevice\n\n", 4747, USB_DEVICE_READY, none,
         {start, devices, forward_4747}},
        {"ready device, other port", header + "emulator-5554\tdevice\n", 5000, USB_DEVICE_READY, none,
         {start, devices, "./adb/adb forward tcp:5000 tcp:5000"}},
        {"ready device, CR LF", "List of devices attached\r\n0123\tdevice\r\n\r\n", 4747, USB_DEVICE_READY, none,
         {start, devices, forward_4747}},
        {"offline device: server killed before the message", header + "0123456789ABCDEF\toffline\n", 4747,
         USB_DEVICE_OFFLINE, {{offline, "Error", 0x40}}, {start, devices, kill_server}},
        {"offline tested before device", header + "0123\toffline device\n", 4747, USB_DEVICE_OFFLINE,
         {{offline, "Error", 0x40}}, {start, devices, kill_server}},
        {"header then an empty line", header + "\n", 4747, USB_NO_DEVICE, no_device_box, listed},
        {"header last", header, 4747, USB_EMPTY_LIST, empty_list_box, listed},
        {"header last, no line end", "List of devices attached", 4747, USB_EMPTY_LIST, empty_list_box, listed},
        {"empty listing", "", 4747, USB_ADB_NOT_FOUND, {{adb_not_found, "Error", 0x30}}, listed},
        {"unknown serial that says device", header + "????????????\tno permissions device\n", 4747, USB_NO_DEVICE,
         no_device_box, listed},
        {"only the first device line counts", header + "0123\tunauthorized\n4567\tdevice\n", 4747, USB_NO_DEVICE,
         no_device_box, listed},
        {"notices before the header", "* daemon not running; starting now at tcp:5037\n* daemon started "
         "successfully\n" + header + "0123\tdevice\n", 4747, USB_DEVICE_READY, none, {start, devices, forward_4747}},
        {"a second header starts over", header + "junk\n" + header + "0123\tdevice\n", 4747, USB_DEVICE_READY, none,
         {start, devices, forward_4747}},
        {"a decided listing is not read further", header + "0123\tdevice\n" + header + "4567\toffline\n", 4747,
         USB_DEVICE_READY, none, {start, devices, forward_4747}},
        {"a line without the header", "error: something\n", 4747, USB_NO_DEVICE, no_device_box, listed},
        // Lines over 63 characters come in pieces, each tested as a line of its own.
        {"device word beyond the first piece", header + long_serial + "\tdevice\n", 4747, USB_NO_DEVICE,
         no_device_box, listed},
        {"header cut by the piece boundary", std::string(60, '-') + "List of devices attached\n", 4747,
         USB_NO_DEVICE, no_device_box, listed},
        {"header in a later piece", std::string(63, '-') + "List of devices attached\n0123\tdevice\n", 4747,
         USB_DEVICE_READY, none, {start, devices, forward_4747}},
        {"zero byte hides the rest of a line", header + "0123\0\tdevice\n"s, 4747, USB_NO_DEVICE, no_device_box,
         listed},
        {"binary bytes", "\xff\xfe\x01\x80\n"s + header + "\x01\x02\x7f\n", 4747, USB_NO_DEVICE, no_device_box,
         listed},
    };
    FakeAdb adb;
    ASSERT_TRUE(adb.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_adb_listing(c.listing.data(), static_cast<int>(c.listing.size())), c.result);

        adb.set_listing(c.listing);
        adb.clear_commands();
        recorder.clear();
        Outcome outcome = run_prepare(adb, recorder, c.port);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.messages, c.messages);
        EXPECT_EQ(outcome.commands_at_message, c.commands);
        EXPECT_EQ(outcome.commands_at_end, c.commands);
        if (c.result == USB_DEVICE_READY) {
            EXPECT_EQ(outcome.line_buffer, c.commands.back());  // formatted in the caller's buffer
        }
    }
}

TEST_F(UsbLinkTest, ForwardCommandOfTheLongestPortFitsTheLineBuffer)
{
    FakeAdb adb;
    ASSERT_TRUE(adb.ready());
    adb.set_listing(header + "0123\tdevice\n");
    Outcome outcome = run_prepare(adb, recorder, -2147483647 - 1);
    const std::string forward = "./adb/adb forward tcp:-2147483648 tcp:-2147483648";
    EXPECT_EQ(outcome.result, USB_DEVICE_READY);
    EXPECT_EQ(outcome.line_buffer, forward);
    EXPECT_EQ(outcome.commands_at_end, (std::vector<std::string>{start, devices, forward}));
}

TEST_F(UsbLinkTest, MissingToolGivesNotFoundWithItsMessage)
{
    FakeAdb adb(false);
    ASSERT_TRUE(adb.ready());
    Outcome outcome = run_prepare(adb, recorder);
    EXPECT_EQ(outcome.result, USB_ADB_NOT_FOUND);
    EXPECT_EQ(outcome.messages, (std::vector<RecordedMessage>{{adb_not_found, "Error", 0x30}}));
}

TEST_F(UsbLinkTest, ListingThatCannotBeStartedGivesNotFoundWithoutMessage)
{
    FakeAdb adb;
    ASSERT_TRUE(adb.ready());
    adb.set_listing(header + "0123\tdevice\n");

    // With a single free descriptor left no pipe can be made, so the listing can't be started.
    Outcome outcome;
    {
        DescriptorLimit limit(1);
        ASSERT_TRUE(limit.ok());
        outcome = run_prepare(adb, recorder);
    }

    EXPECT_EQ(outcome.result, USB_ADB_NOT_FOUND);
    EXPECT_TRUE(outcome.messages.empty());
    // The server start may or may not have managed to log under the limit; nothing else ran.
    for (const std::string& command : adb.commands())
        EXPECT_EQ(command, start);
}

TEST_F(UsbLinkTest, ListingToolHasEndedBeforeAnythingFollows)
{
    // The fake tool logs its end a moment after its listing; the log shows whether the preparation
    // waited for it before the next command, the message and its return.
    struct Case {
        const char* name;
        std::string listing;
        std::vector<std::string> commands;
    };
    const std::string ended = devices + " ended";
    const Case cases[] = {
        {"listing read to its end", header, {start, devices, ended}},
        // Far more than a pipe holds follows the deciding line, so the tool is still writing when
        // reading stops.
        {"listing decided early", header + "0123\tdevice\n" + std::string(1 << 18, 'x') + "\n",
         {start, devices, ended, "./adb/adb forward tcp:4747 tcp:4747"}},
        {"offline device", header + "0123\toffline\n", {start, devices, ended, kill_server}},
    };
    FakeAdb adb;
    ASSERT_TRUE(adb.ready());
    adb.set_lingering(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adb.set_listing(c.listing);
        adb.clear_commands();
        recorder.clear();
        Outcome outcome = run_prepare(adb, recorder);
        EXPECT_EQ(outcome.commands_at_message, c.commands);
        EXPECT_EQ(outcome.commands_at_end, c.commands);
    }
}
