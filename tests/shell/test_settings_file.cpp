// The settings file in a configuration folder of its own (XDG_CONFIG_HOME set to a fresh temporary
// folder for each test): loading damaged and hand-written files, the exact bytes of a save, round
// trips, and a save that fails part way. Saves whose point is what an ordinary user may not write
// run, when the suite runs as root (which may write anything), in a child process under an
// unprivileged uid that owns the test's files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/settings_file.h"
#include "tests/support/message_recorder.h"

namespace {

const char* const folder_not_found = "Error: Settings not loaded (1). Using default.";

struct Expected {
    const char* ip;
    int32_t method;
    int32_t port;
    int16_t width;
    int16_t height;
};

void expect_settings(const ClientSettings& actual, const Expected& expected)
{
    EXPECT_STREQ(actual.phone_ip, expected.ip);
    EXPECT_EQ(actual.connection_method, expected.method);
    EXPECT_EQ(actual.phone_port, expected.port);
    EXPECT_EQ(actual.output_width, expected.width);
    EXPECT_EQ(actual.output_height, expected.height);
}

// Runs action; should it still be blocked after a generous bound (on a FIFO in one of places), each
// FIFO there is opened for reading and writing, which lets a blocked open on it go on, so that the
// suite goes on. A write into a FIFO left without a reader then fails instead of ending the suite.
// True when that had to happen.
bool was_blocked(const std::function<void()>& action, const std::vector<std::filesystem::path>& places)
{
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
    bool blocked = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (done_signal.wait_for(guard, std::chrono::seconds(10), [&] { return done; }))
            return;
        blocked = true;
        for (const auto& place : places)
            for (const auto& entry : std::filesystem::directory_iterator(place))
                if (entry.is_fifo()) {
                    int fd = open(entry.path().c_str(), O_RDWR | O_NONBLOCK);
                    if (fd != -1)
                        close(fd);
                }
    });
    auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
    action();
    std::signal(SIGPIPE, previous_handler);
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    done_signal.notify_one();
    watchdog.join();
    return blocked;
}

// Under root, the owner of the test's files and the user whose saves must respect permissions.
constexpr uid_t ORDINARY_UID = 65534;
constexpr gid_t ORDINARY_GID = 65534;

// Hands path (not what a link names) to the ordinary user when the suite runs as root.
void hand_over(const std::filesystem::path& path)
{
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), ORDINARY_UID, ORDINARY_GID), 0) << path;
    }
}

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillvex-settings-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root / "config";
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        had_previous = previous != nullptr;
        if (previous)
            previous_value = previous;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        client_settings = ClientSettings{};
    }

    void TearDown() override
    {
        if (had_previous)
            setenv("XDG_CONFIG_HOME", previous_value.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        client_settings = ClientSettings{};
    }

    std::filesystem::path file() const { return folder / "quillvex-settings"; }

    // A save as an ordinary user makes it: in this process, or under root in a child process that
    // has dropped to ORDINARY_UID (the files it is to respect must be handed over to it).
    void save_as_ordinary_user()
    {
        if (geteuid() != 0) {
            settings_file(false);
            return;
        }
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            bool dropped = setgroups(0, nullptr) == 0 && setgid(ORDINARY_GID) == 0 && setuid(ORDINARY_UID) == 0;
            if (dropped)
                settings_file(false);
            _exit(!dropped ? 1 : recorder.messages().empty() ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: could not drop to the ordinary user; 2: a message was shown";
    }

    void write_file(const std::string& bytes) const
    {
        std::filesystem::create_directories(folder);
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string read_file() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> folder_entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::filesystem::path root;
    std::filesystem::path folder;
    bool had_previous = false;
    std::string previous_value;
    MessageRecorder recorder;
};

}  // namespace

TEST_F(SettingsFileTest, LoadReadsEachFileAsItsLinesAllow)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        Expected expected;
    };
    const std::string long_word(300, 'a');
    const Case cases[] = {
        {"empty file", "", {"", 1033, 4747, 320, 240}},
        {"all three lines", "\n1035:4747\n640x480", {"", 1035, 4747, 640, 480}},
        {"address only", "10.0.0.5", {"10.0.0.5", 1033, 4747, 320, 240}},
        {"method without port", "\n1035", {"", 1035, 4747, 320, 240}},
        {"method not a number", "\nabc", {"", 1033, 4747, 320, 240}},
        {"blank before the colon", "\n1035 : 5000", {"", 1035, 4747, 320, 240}},
        {"blank after the colon", "\n1035: 5000", {"", 1035, 5000, 320, 240}},
        {"signs and a tab", "\n+1035:\t-7\n", {"", 1035, -7, 320, 240}},
        {"width only", "\n1033:4747\n640", {"", 1033, 4747, 640, 240}},
        {"capital X", "\n1033:4747\n640X480", {"", 1033, 4747, 640, 240}},
        {"blank before the x", "\n1033:4747\n640 x 480", {"", 1033, 4747, 640, 240}},
        {"blank after the x", "\n1033:4747\n640x 480", {"", 1033, 4747, 640, 480}},
        {"large size kept", "\n1033:4747\n1920x1080", {"", 1033, 4747, 1920, 1080}},
        {"low 16 bits of the width", "\n1033:4747\n70000x480", {"", 1033, 4747, 4464, 480}},
        {"16-bit values that are negative", "\n1033:4747\n32768x65535", {"", 1033, 4747, -32768, -1}},
        {"values not checked", "\n7:0\n0x-5", {"", 7, 0, 0, -5}},
        {"address of 16 characters", "192.168.100.2001\n", {"192.168.100.200", 1033, 4747, 320, 240}},
        {"blanks and a remark", "   10.0.0.5 my phone\n1037:4747\n", {"10.0.0.5", 1037, 4747, 320, 240}},
        {"CR LF line ends", "10.0.0.5\r\n1035:5000\r\n640x480\r\n", {"10.0.0.5", 1035, 5000, 640, 480}},
        {"trailing text ignored", "\n1035:5000abc\n640x480 pixels", {"", 1035, 5000, 640, 480}},
        {"numbers beyond 32 bits keep their low 32 bits", "\n4294968331:-4294962296\n",
         {"", 1035, 5000, 320, 240}},
        {"a zero byte ends the line's text", "10.0\0.0.5\n1035:5000\n640x480"s,
         {"10.0", 1035, 5000, 640, 480}},
        {"binary bytes", "\xff\xfe\x01 x\n\x80:1\n\x00x9"s, {"\xff\xfe\x01", 1033, 4747, 320, 240}},
        // A 300-character line is read as 259 characters and then the rest, which shifts the lines.
        {"long first line", long_word + "\n1035:4747\n640x480", {"aaaaaaaaaaaaaaa", 1033, 4747, 1035, 240}},
        {"first line of 259 characters", std::string(259, 'b') + "\n1035:4747\n640x480",
         {"bbbbbbbbbbbbbbb", 1033, 4747, 1035, 240}},
        {"first line of 258 characters", std::string(258, 'c') + "\n1035:4747\n640x480",
         {"ccccccccccccccc", 1035, 4747, 640, 480}},
        {"one huge line without a line end", std::string(1 << 20, '7'), {"777777777777777", 1908874353, 4747, 7281, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.bytes);
        client_settings.phone_port = 1;  // the load starts from the defaults, not from memory
        settings_file(true);
        expect_settings(client_settings, c.expected);
    }
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(SettingsFileTest, FirstRunHasDefaultsAndNoMessageAndTheFirstSaveCreatesFolderAndFile)
{
    folder = root / "not" / "yet" / "there";
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    client_settings.phone_port = 1;
    settings_file(true);
    expect_settings(client_settings, {"", 1033, 4747, 320, 240});
    EXPECT_FALSE(std::filesystem::exists(file()));

    mode_t umask_now = umask(027);
    settings_file(false);
    umask(umask_now);
    EXPECT_EQ(read_file(), "\n1033:4747\n320x240");  // no line end after the third line
    struct stat status {};
    ASSERT_EQ(stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);  // 0666 under the umask
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(SettingsFileTest, SaveWritesTheThreeLinesExactly)
{
    struct Case {
        const char* name;
        ClientSettings settings;
        const char* bytes;
    };
    const Case cases[] = {
        {"defaults", ClientSettings{}, "\n1033:4747\n320x240"},
        {"address and server method", {1035, 5000, "192.168.1.20", 640, 480}, "192.168.1.20\n1035:5000\n640x480"},
        {"negative 16-bit size", {1037, -1, "10.0.0.5", -5, -32768}, "10.0.0.5\n1037:-1\n-5x-32768"},
        {"longest values", {-2147483647 - 1, -2147483647 - 1, "255.255.255.255", -32768, -32768},
         "255.255.255.255\n-2147483648:-2147483648\n-32768x-32768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_settings = c.settings;
        settings_file(false);
        EXPECT_EQ(read_file(), c.bytes);
        // The save replaces the file whole and leaves nothing else behind.
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillvex-settings"});
    }
}

TEST_F(SettingsFileTest, SaveThenLoadGivesTheRecordBack)
{
    const ClientSettings records[] = {
        ClientSettings{},
        {1035, 4747, "192.168.100.200", 1280, 960},
        {1034, 0, "", -5, 0},
        {7, 65535, "1.2.3.4", 32767, -32768},
    };
    for (const ClientSettings& saved : records) {
        SCOPED_TRACE(saved.phone_ip);
        client_settings = saved;
        settings_file(false);
        client_settings = {1, 2, "junk", 3, 4};
        settings_file(true);
        expect_settings(client_settings, {saved.phone_ip, saved.connection_method, saved.phone_port,
                                          saved.output_width, saved.output_height});
    }

    // An address with white space in it comes back as its first word.
    client_settings = {1033, 4747, "10.0.0.5 phone", 320, 240};
    settings_file(false);
    settings_file(true);
    EXPECT_STREQ(client_settings.phone_ip, "10.0.0.5");
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(SettingsFileTest, FolderThatCannotBeHadShowsTheMessageAndChangesNothing)
{
    // A configuration folder below an ordinary file can be neither found nor created.
    std::ofstream(root / "plain-file") << "x";
    setenv("XDG_CONFIG_HOME", (root / "plain-file" / "config").c_str(), 1);

    client_settings = {1035, 5000, "10.0.0.5", 640, 480};
    settings_file(true);
    expect_settings(client_settings, {"", 1033, 4747, 320, 240});

    client_settings = {1035, 5000, "10.0.0.5", 640, 480};
    settings_file(false);
    expect_settings(client_settings, {"10.0.0.5", 1035, 5000, 640, 480});

    const RecordedMessage message{folder_not_found, "Error", 0x30};
    EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{message, message}));
}

TEST_F(SettingsFileTest, SaveThatFailsPartWayKeepsTheOldFile)
{
    write_file("10.0.0.5\n1035:5000\n640x480");
    client_settings = {1033, 4747, "192.168.100.200", 1280, 960};

    // Files may grow to 8 bytes only: the new text can't be written whole, as on a full disk.
    rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    settings_file(false);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(read_file(), "10.0.0.5\n1035:5000\n640x480");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"quillvex-settings"});
    EXPECT_TRUE(recorder.messages().empty());

    settings_file(false);
    EXPECT_EQ(read_file(), "192.168.100.200\n1033:4747\n1280x960");
}

TEST_F(SettingsFileTest, SettingsFileThatMayNotBeWrittenStaysAsItIs)
{
    write_file("10.0.0.5\n1035:5000\n640x480");
    for (const auto& path : {root, folder, file()})
        hand_over(path);
    std::filesystem::permissions(file(), std::filesystem::perms::owner_read);
    client_settings = ClientSettings{};
    save_as_ordinary_user();
    EXPECT_EQ(read_file(), "10.0.0.5\n1035:5000\n640x480");
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(SettingsFileTest, WhatStandsAtThePathIsReadAndReplacedOnlyAsAPlainFile)
{
    namespace fs = std::filesystem;
    const fs::path elsewhere = root / "elsewhere";
    const std::string old_text = "10.0.0.5\n1035:5000\n640x480";
    const std::string new_text = "192.168.1.20\n1037:4848\n176x144";
    auto make_file = [&](const fs::path& at, mode_t mode) {
        std::ofstream(at, std::ios::binary) << old_text;
        hand_over(at);
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    };
    // The name a save once took for its new file, the same for every save of a process.
    const fs::path guessable = file().string() + ".new-" + std::to_string(getpid());
    struct Case {
        const char* name;
        std::function<void()> make;   // what stands at the settings path, and beside it
        Expected loaded;
        fs::file_type path_type_after;  // of the settings path itself, links not followed
        std::vector<fs::path> holders;  // the names that read the new settings; none when nothing is written
        mode_t mode_after;
        bool as_ordinary_user = false;  // the save runs as an ordinary user, also under root
        fs::path left_alone = {};        // a file of someone else's that must keep the old text
    };
    const Expected old_settings{"10.0.0.5", 1035, 5000, 640, 480};
    const Expected defaults{"", 1033, 4747, 320, 240};
    const Case cases[] = {
        {"plain file: the permission bits kept, nothing else", [&] { make_file(file(), 0751); }, old_settings,
         fs::file_type::regular, {file()}, 0640},
        {"link: saved into the file it names", [&] {
             make_file(elsewhere / "real", 0640);
             fs::create_symlink(elsewhere / "real", file());
         }, old_settings, fs::file_type::symlink, {elsewhere / "real"}, 0640},
        {"relative link to a relative link", [&] {
             make_file(elsewhere / "real", 0600);
             fs::create_symlink("real", elsewhere / "hop");
             fs::create_symlink("../elsewhere/hop", file());
         }, old_settings, fs::file_type::symlink, {elsewhere / "real"}, 0600},
        {"link to a setuid file: no special bits come out", [&] {
             make_file(elsewhere / "program", 04755);
             fs::create_symlink(elsewhere / "program", file());
         }, old_settings, fs::file_type::symlink, {elsewhere / "program"}, 0644},
        {"FIFO: never opened to wait for a writer, never replaced",
         [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }, defaults, fs::file_type::fifo, {}, 0},
        {"folder: neither read nor replaced", [&] { fs::create_directory(file()); }, defaults,
         fs::file_type::directory, {}, 0},
        {"writable file in a folder that is not: written in place", [&] {
             make_file(file(), 0644);
             ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
         }, old_settings, fs::file_type::regular, {file()}, 0644, true},
        {"link into a folder that may not be written: written in the file it names", [&] {
             make_file(elsewhere / "real", 0644);
             fs::create_symlink(elsewhere / "real", file());
             ASSERT_EQ(chmod(elsewhere.c_str(), 0500), 0);
         }, old_settings, fs::file_type::symlink, {elsewhere / "real"}, 0644, true},
        // The folder lets anyone make files but lets only a file's owner replace it, as /tmp does.
        {"link into a shared folder, to a file of someone else's that all may write", [&] {
             std::ofstream(elsewhere / "shared", std::ios::binary) << old_text;
             ASSERT_EQ(chmod((elsewhere / "shared").c_str(), 0666), 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown((elsewhere / "shared").c_str(), ORDINARY_UID - 1, ORDINARY_GID - 1), 0);
                 ASSERT_EQ(chown(elsewhere.c_str(), 0, 0), 0);
             }
             ASSERT_EQ(chmod(elsewhere.c_str(), 01777), 0);
             fs::create_symlink(elsewhere / "shared", file());
         }, old_settings, fs::file_type::symlink, {elsewhere / "shared"}, 0666, true},
        {"hard link: both names read the new text", [&] {
             make_file(file(), 0640);
             fs::create_hard_link(file(), elsewhere / "other name");
         }, old_settings, fs::file_type::regular, {file(), elsewhere / "other name"}, 0640},
        {"FIFO at a guessable name beside it: not waited for", [&] {
             make_file(file(), 0644);
             ASSERT_EQ(mkfifo(guessable.c_str(), 0600), 0);
         }, old_settings, fs::file_type::regular, {file()}, 0644},
        {"link at a guessable name beside it: not followed", [&] {
             make_file(file(), 0644);
             make_file(elsewhere / "victim", 0644);
             fs::create_symlink(elsewhere / "victim", guessable);
         }, old_settings, fs::file_type::regular, {file()}, 0644, false, elsewhere / "victim"},
        {"folder at a guessable name beside it", [&] {
             make_file(file(), 0644);
             fs::create_directory(guessable);
         }, old_settings, fs::file_type::regular, {file()}, 0644},
    };
    hand_over(root);
    auto names_in = [](const fs::path& place) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(place))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        hand_over(folder);
        hand_over(elsewhere);
        c.make();

        client_settings = {1, 2, "junk", 3, 4};
        EXPECT_FALSE(was_blocked([] { settings_file(true); }, {folder}));
        expect_settings(client_settings, c.loaded);

        const auto names_before = names_in(folder);
        const auto names_elsewhere_before = names_in(elsewhere);
        client_settings = {1037, 4848, "192.168.1.20", 176, 144};
        if (c.as_ordinary_user)
            save_as_ordinary_user();
        else
            EXPECT_FALSE(was_blocked([] { settings_file(false); }, {folder, elsewhere}));
        EXPECT_EQ(fs::symlink_status(file()).type(), c.path_type_after);
        for (const fs::path& holder : c.holders) {
            SCOPED_TRACE(holder);
            std::ifstream in(holder, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), new_text);
            struct stat status {};
            ASSERT_EQ(stat(holder.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, c.mode_after);
        }
        if (!c.holders.empty()) {
            // What was saved is what the next start loads.
            settings_file(true);
            expect_settings(client_settings, {"192.168.1.20", 1037, 4848, 176, 144});
        }
        if (!c.left_alone.empty()) {
            std::ifstream in(c.left_alone, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), old_text);
        }
        // The save leaves no file of its own behind, beside the link or beside its target, and
        // takes nothing away that stood there.
        EXPECT_EQ(names_in(folder), names_before);
        EXPECT_EQ(names_in(elsewhere), names_elsewhere_before);
        // Folders of the next row, and the suite's clean-up, need to write them again.
        chmod(folder.c_str(), 0700);
        chmod(elsewhere.c_str(), 0700);
    }
    EXPECT_TRUE(recorder.messages().empty());
}
