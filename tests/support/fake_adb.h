// A stand-in for the adb tool, for the USB link suites.
//
// Makes a fresh temporary folder the current folder for the life of the object and writes a small
// shell script there as ./adb/adb. The script logs every command line it is given ("./adb/adb" and
// its arguments) and, for "devices", prints the scripted listing byte for byte. Lingering, "devices"
// then closes its output (so the listing's end is not the tool's end), waits a moment, and logs its
// end as "./adb/adb devices ended"; a caller that does not wait for the tool shows in the log.
// Without the tool installed the folder has no adb, as when the executable has been moved away.
// Test thread only.
#pragma once

#include <string>
#include <vector>

class FakeAdb {
public:
    explicit FakeAdb(bool install_tool = true);
    ~FakeAdb();
    FakeAdb(const FakeAdb&) = delete;
    FakeAdb& operator=(const FakeAdb&) = delete;

    // The exact bytes that "devices" prints from now on.
    void set_listing(const std::string& bytes);
    void set_lingering(bool lingering);
    // The command lines given to the tool so far, in order.
    std::vector<std::string> commands() const;
    void clear_commands();
    bool ready() const { return !folder.empty(); }

private:
    std::string folder;
    std::string previous_folder;
};
