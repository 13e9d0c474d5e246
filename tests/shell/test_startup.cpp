// Start-up paths of the program: the normal start with both regions readable by name from another
// process, the second copy, what the guard answers for whatever stands at its place, the failures of
// either region and of the media initialisation, the output-size clamp, and the event loop ending
// when the dialog closes. Offscreen, every box recorded. Every start-up here is given region names of
// this run's own, so a client running beside the suite (or a second run of it) is left alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/drawing.h"
#include "platform/instance_lock.h"
#include "platform/message_box.h"
#include "platform/preview_surface.h"
#include "shell/program.h"
#include "shell/settings_file.h"
#include "tests/support/message_recorder.h"
#include "tests/support/qt_application.h"
#include "tests/support/stream_fixture.h"

extern char** environ;

namespace {

// This suite's program, started again with QUILLVEX_STARTUP_COPY="<video name>/<audio name>", is a
// copy of the client given those region names: before any test runs it runs the whole program
// offscreen, every box recorded, and ends with the program's exit code. It writes "running\n" to its
// standard output once its event loop runs and then waits for a byte (or the end) on its standard
// input before it closes its dialog; at its end it writes one line "box\t<text>\t<caption>\t<icon>"
// for each box. With QUILLVEX_STARTUP_COPY_WITHOUT_LOCKS set, the kernel refuses it every flock, as
// a system without locks would.
bool refuse_locks()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void write_all(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

class CopyOfTheProgram : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* names = getenv("QUILLVEX_STARTUP_COPY");
        if (!names)
            return;
        std::string video = names;
        std::string audio = video.substr(video.find('/') + 1);
        video.resize(video.find('/'));
        if (getenv("QUILLVEX_STARTUP_COPY_WITHOUT_LOCKS") && !refuse_locks())
            _exit(120);
        static int argc = 1;
        static char name[] = "quillvex";
        static char* argv[] = {name, nullptr};
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication application(argc, argv);
        std::string report;
        int exit_code;
        {
            MessageRecorder recorder;
            QTimer::singleShot(0, [] {
                write_all("running\n");
                char go;
                (void)!read(STDIN_FILENO, &go, 1);
                for (QWidget* window : QApplication::topLevelWidgets())
                    if (window != preview_window && window->isVisible())
                        window->close();
            });
            exit_code = execute_program(RegionNames{video.c_str(), audio.c_str()});
            for (const RecordedMessage& box : recorder.messages())
                report += "box\t" + box.text + "\t" + box.caption + "\t" + std::to_string(box.icon) + "\n";
        }
        write_all(report);
        _exit(exit_code);
    }
};

// Set up before the application of the tests, so a copy never makes that one.
const auto* const copy_of_the_program = ::testing::AddGlobalTestEnvironment(new CopyOfTheProgram);

QUILLVEX_QT_APPLICATION_FOR_TESTS;

struct CopyRun {
    bool loop_ran = false;
    std::vector<RecordedMessage> boxes;
    int exit_code = -1;  // -1: it did not end by itself
};

// Starts a copy of the program with the region names, lets `while_running` look at the world once
// the copy's loop runs, and waits for the copy's end. Each wait is bounded.
CopyRun run_copy(const std::string& video, const std::string& audio, bool without_locks,
                 const std::function<void()>& while_running)
{
    CopyRun run;
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        return run;
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; variable++)
        variables.emplace_back(*variable);
    variables.push_back("QUILLVEX_STARTUP_COPY=" + video + "/" + audio);
    if (without_locks)
        variables.push_back("QUILLVEX_STARTUP_COPY_WITHOUT_LOCKS=1");
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char program[] = "startup-copy";
    char* argv[] = {program, nullptr};
    pid_t child = fork();
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    std::string said;
    bool told = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (!told && said.find("running\n") != std::string::npos) {
            run.loop_ran = true;
            while_running();
            (void)!write(input[1], "g", 1);
            told = true;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd ready{output[0], POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, left) <= 0) {
            ADD_FAILURE() << "the copy did not end; it said: " << said;
            kill(child, SIGKILL);
            break;
        }
        char buffer[512];
        ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        said.append(buffer, static_cast<size_t>(got));
    }
    close(input[1]);
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    for (size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = said.substr(start, end - start);
        if (line.rfind("box\t", 0) != 0)
            continue;
        size_t text_end = line.find('\t', 4);
        size_t caption_end = line.find('\t', text_end + 1);
        if (text_end == std::string::npos || caption_end == std::string::npos)
            continue;
        run.boxes.push_back({line.substr(4, text_end - 4), line.substr(text_end + 1, caption_end - text_end - 1),
                             std::atoi(line.c_str() + caption_end + 1)});
    }
    return run;
}

// Names of this process only: neither a client running beside the suite nor a second run of it
// ever meets them.
std::string own_name(const char* what)
{
    return "quillvex_startup_" + std::to_string(getpid()) + "_" + what;
}

std::string region_path(const std::string& name)
{
    return "/" + name;
}

std::string object_file(const std::string& name)
{
    return "/dev/shm/" + name;
}

bool region_exists(const std::string& name)
{
    struct stat status {};
    return lstat(object_file(name).c_str(), &status) == 0;
}

// Opens a region by name in a child process, as a driver would, and checks its size and that it
// holds only zero bytes but for `marker` at `marker_at`. 0 when all held.
int driver_reads(const std::string& name, size_t bytes, size_t marker_at, uint8_t marker)
{
    std::string path = region_path(name);
    pid_t child = fork();
    if (child == 0) {
        int fd = shm_open(path.c_str(), O_RDONLY, 0);
        struct stat status {};
        if (fd == -1 || fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) != bytes)
            _exit(1);
        auto* view = static_cast<const uint8_t*>(mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED)
            _exit(2);
        for (size_t i = 0; i < bytes; i++)
            if (view[i] != (i == marker_at ? marker : 0))
                _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// What stands at a name in the shared-memory folder, its bytes included when it is a plain object.
struct ObjectState {
    bool exists = false;
    mode_t mode = 0;  // type and permissions
    uid_t owner = 0;
    off_t size = 0;
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const ObjectState&) const = default;
};

void PrintTo(const ObjectState& state, std::ostream* out)
{
    *out << (state.exists ? "" : "missing ") << "mode " << std::oct << state.mode << std::dec << " owner "
         << state.owner << " size " << state.size << " inode " << state.inode << ", "
         << std::count(state.bytes.begin(), state.bytes.end(), '\xA5') << " of " << state.bytes.size()
         << " bytes read are the picture's";
}

ObjectState object_state(const std::string& file, bool with_bytes = true)
{
    ObjectState state;
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0)
        return state;
    state = {true, status.st_mode, status.st_uid, status.st_size, status.st_ino, {}};
    if (with_bytes && S_ISREG(status.st_mode)) {
        int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        char buffer[65536];
        for (ssize_t got; fd != -1 && (got = read(fd, buffer, sizeof buffer)) > 0;)
            state.bytes.append(buffer, static_cast<size_t>(got));
        if (fd != -1)
            close(fd);
    }
    return state;
}

// A region of the user's own at `name`, of `bytes` bytes all 0xA5 (a picture), with the mode given.
void make_own_region(const std::string& name, size_t bytes, mode_t mode)
{
    int fd = shm_open(region_path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(fd, -1) << name;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    auto* view = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(view, MAP_FAILED);
    std::memset(view, 0xA5, bytes);
    munmap(view, bytes);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

// The same, made by another user (nobody) in a process of its own. Needs the superuser.
void make_other_users_region(const std::string& name, size_t bytes)
{
    std::string path = region_path(name);
    pid_t child = fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(1);
        int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd == -1 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            _exit(2);
        std::vector<uint8_t> picture(bytes, 0xA5);
        if (pwrite(fd, picture.data(), bytes, 0) != static_cast<ssize_t>(bytes))
            _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user's region could not be made";
}

// Sets an environment variable for the life of the object.
class ScopedFolderVariable {
public:
    explicit ScopedFolderVariable(const char* variable) : variable_(variable)
    {
        const char* old = getenv(variable);
        had_old_ = old != nullptr;
        if (old)
            old_ = old;
        char folder[] = "/tmp/quillvex-startup-XXXXXX";
        if (mkdtemp(folder))
            folder_ = folder;
        setenv(variable, folder_.c_str(), 1);
    }
    ~ScopedFolderVariable()
    {
        if (had_old_)
            setenv(variable_, old_.c_str(), 1);
        else
            unsetenv(variable_);
        std::string command = "rm -rf '" + folder_ + "'";
        if (!folder_.empty() && std::system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << folder_;
    }
    const std::string& folder() const { return folder_; }

private:
    const char* variable_;
    std::string old_;
    std::string folder_;
    bool had_old_ = false;
};

// What stands at the names the drivers open. A region there (a client running beside the suite) must
// still be the same object, of the same owner, mode and size, when a test ends; its bytes are not
// compared, as the client goes on writing its picture and sound.
struct DriverNames {
    ObjectState video = object_state(object_file(VIDEO_REGION_NAME), false);
    ObjectState audio = object_state(object_file(AUDIO_REGION_NAME), false);
    bool still_there() const
    {
        DriverNames now;
        return (!video.exists || video == now.video) && (!audio.exists || audio == now.audio);
    }
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_own_names();
        set_drawing_start_status_for_test(0);
        client_settings = ClientSettings{};
    }

    void TearDown() override
    {
        finish_program(&resources);
        set_drawing_start_status_for_test(0);
        remove_own_names();
        EXPECT_TRUE(drivers_names.still_there()) << "a region at the names the drivers open was touched";
    }

    void remove_own_names()
    {
        for (const std::string& name : {video_name, audio_name, video_name + "_target"})
            unlink(object_file(name).c_str());
    }

    // After an early end: nothing of the dialog's world was made.
    void expect_no_windows()
    {
        EXPECT_EQ(resources.dialog, nullptr);
        EXPECT_EQ(preview_window, nullptr);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    }

    // The guard's answer to one more copy now.
    int guard_answer()
    {
        SharedRegion region;
        InstanceLock lock;
        int answer = acquire_instance_lock(video_name.c_str(), &region, &lock);
        release_instance_lock(&lock);
        close_shared_region(&region);
        return answer;
    }

    // The guard is free again once the teardown has run.
    void expect_guard_released() { EXPECT_EQ(guard_answer(), INSTANCE_LOCK_ACQUIRED); }

    const DriverNames drivers_names;
    const std::string video_name = own_name("vcd");
    const std::string audio_name = own_name("vad");
    const RegionNames names{video_name.c_str(), audio_name.c_str()};
    ScopedFolderVariable runtime_folder{"XDG_RUNTIME_DIR"};
    ScopedFolderVariable config_folder{"XDG_CONFIG_HOME"};
    MessageRecorder recorder;
    ProgramResources resources;
};

}  // namespace

TEST_F(Startup, StartsWithRegionsObjectsAndWindowsInPlace)
{
    video_running.store(1);
    audio_running.store(1);
    ASSERT_EQ(start_program(names, &resources), 1);
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(video_running.load(), 0);
    EXPECT_EQ(audio_running.load(), 0);
    EXPECT_EQ(video_thread_handle, nullptr);
    EXPECT_EQ(audio_thread_handle, nullptr);

    ASSERT_NE(stream_state, nullptr);
    ASSERT_NE(link_sockets, nullptr);
    EXPECT_EQ(stream_state->video_out, resources.video_region.view);
    EXPECT_EQ(stream_state->audio_out, resources.audio_region.view);

    // Before any session a driver reads zero bytes; what the client writes it reads by name.
    stream_state->video_out[VIDEO_REGION_BYTES - 1] = 0x11;
    stream_state->audio_out[0] = 0x22;
    EXPECT_EQ(driver_reads(video_name, VIDEO_REGION_BYTES, VIDEO_REGION_BYTES - 1, 0x11), 0);
    EXPECT_EQ(driver_reads(audio_name, AUDIO_REGION_BYTES, 0, 0x22), 0);

    ASSERT_NE(resources.dialog, nullptr);
    EXPECT_TRUE(resources.dialog->isVisible());
    ASSERT_NE(preview_window, nullptr);
    EXPECT_FALSE(preview_window->isVisible());
    EXPECT_EQ(preview_window->windowTitle(), QString("Quillvex Video"));
    // Offscreen there is no frame: the outer rectangle is the client area.
    EXPECT_EQ(preview_window->geometry(), QRect(400, 200, 320, 240));
    for (QWidget* window : {resources.dialog.data(), preview_window}) {
        QList<QSize> sizes = window->windowIcon().availableSizes();
        EXPECT_TRUE(sizes.contains(QSize(16, 16)));
        EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    }

    // A second start while this one runs is refused and leaves this one as it is.
    ProgramResources second;
    EXPECT_EQ(start_program(names, &second), 0);
    EXPECT_EQ(recorder.messages(),
              (std::vector<RecordedMessage>{{"Quillvex client already running.", "Error", MESSAGE_ICON_WARNING}}));
    finish_program(&second);
    EXPECT_TRUE(resources.dialog->isVisible());
    EXPECT_EQ(stream_state, resources.state);
    EXPECT_EQ(link_sockets, resources.sockets);
    EXPECT_EQ(preview_window, resources.preview.data());
    EXPECT_EQ(guard_answer(), INSTANCE_LOCK_HELD_ELSEWHERE);

    finish_program(&resources);
    EXPECT_EQ(stream_state, nullptr);
    EXPECT_EQ(link_sockets, nullptr);
    EXPECT_EQ(preview_window, nullptr);
    EXPECT_EQ(resources.video_region.view, nullptr);
    EXPECT_EQ(resources.audio_region.view, nullptr);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    expect_guard_released();
}

TEST_F(Startup, RegionsLeftDirtyByAnEarlierRunReadZeroBeforeTheFirstSession)
{
    // The names outlive a run, so the last frame and sound of the previous one are still there.
    make_own_region(video_name, VIDEO_REGION_BYTES, 0600);
    make_own_region(audio_name, AUDIO_REGION_BYTES, 0600);
    ASSERT_EQ(start_program(names, &resources), 1);
    const size_t no_marker = static_cast<size_t>(-1);
    EXPECT_EQ(driver_reads(video_name, VIDEO_REGION_BYTES, no_marker, 0), 0);
    EXPECT_EQ(driver_reads(audio_name, AUDIO_REGION_BYTES, no_marker, 0), 0);

    // A copy refused by the guard leaves the running copy's picture alone.
    stream_state->video_out[0] = 0x33;
    ProgramResources second;
    EXPECT_EQ(start_program(names, &second), 0);
    finish_program(&second);
    EXPECT_EQ(driver_reads(video_name, VIDEO_REGION_BYTES, 0, 0x33), 0);
}

TEST_F(Startup, SecondCopyMakesNothing)
{
    SharedRegion first_region;
    InstanceLock first_copy;
    ASSERT_EQ(acquire_instance_lock(video_name.c_str(), &first_region, &first_copy), INSTANCE_LOCK_ACQUIRED);
    EXPECT_EQ(start_program(names, &resources), 0);
    EXPECT_EQ(recorder.messages(),
              (std::vector<RecordedMessage>{{"Quillvex client already running.", "Error", MESSAGE_ICON_WARNING}}));
    EXPECT_EQ(object_state(object_file(video_name)).size, 0) << "the first copy's region was not sized";
    EXPECT_FALSE(region_exists(audio_name));
    EXPECT_EQ(stream_state, nullptr);
    expect_no_windows();
    finish_program(&resources);
    // The first copy still holds its guard.
    EXPECT_EQ(guard_answer(), INSTANCE_LOCK_HELD_ELSEWHERE);
    release_instance_lock(&first_copy);
    close_shared_region(&first_region);
}

TEST_F(Startup, WhatStandsAtTheGuardsPlaceDecidesTheStartAndNoOtherCopysRegionIsTouched)
{
    // The guard's place is the video region's name. Each row starts a copy of the program in a
    // process of its own beside what stands there; "shown" is a region another copy shows.
    enum Stand { NOTHING, LEFT_OVER, RUNNING_COPY, OTHER_USERS, SYMLINK, FIFO, NO_LOCKS };
    enum Outcome { RUNS_CLEARED, RUNS_UNCLEARED, ALREADY_RUNNING, VIDEO_ERROR };
    struct Row {
        const char* name;
        Stand stand;
        Outcome outcome;
        int error;  // of the "Video Error" box
    };
    const Row rows[] = {
        {"nothing", NOTHING, RUNS_CLEARED, 0},
        {"the user's own region left by an earlier run", LEFT_OVER, RUNS_CLEARED, 0},
        {"the user's own copy holding the guard, its region not yet sized", RUNNING_COPY, ALREADY_RUNNING, 0},
        {"another user's region with its picture", OTHER_USERS, VIDEO_ERROR, EACCES},
        {"a link to a region of the user's own that another copy shows", SYMLINK, VIDEO_ERROR, ELOOP},
        {"a FIFO", FIFO, VIDEO_ERROR, EACCES},
        {"the user's own copy showing its picture where the system gives no locks", NO_LOCKS, RUNS_UNCLEARED, 0},
    };
    const std::string place = object_file(video_name);
    const std::string target = object_file(video_name + "_target");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        remove_own_names();
        if (row.stand == OTHER_USERS && geteuid() != 0) {
            std::printf("row \"%s\" skipped: only the superuser can make another user's region here\n", row.name);
            continue;
        }
        int holder = -1;  // the guard as another copy holds it
        std::string shown;
        switch (row.stand) {
        case NOTHING:
            break;
        case LEFT_OVER:
            make_own_region(video_name, 100, 0644);
            break;
        case RUNNING_COPY:
            make_own_region(video_name, 100, 0644);
            holder = shm_open(region_path(video_name).c_str(), O_RDWR | O_CLOEXEC, 0);
            ASSERT_NE(holder, -1);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
            shown = place;
            break;
        case OTHER_USERS:
            make_other_users_region(video_name, VIDEO_REGION_BYTES);
            shown = place;
            break;
        case SYMLINK:
            make_own_region(video_name + "_target", VIDEO_REGION_BYTES, 0600);
            ASSERT_EQ(symlink(target.c_str(), place.c_str()), 0);
            shown = target;
            break;
        case FIFO:
            ASSERT_EQ(mkfifo(place.c_str(), 0600), 0);
            shown = place;
            break;
        case NO_LOCKS:
            make_own_region(video_name, VIDEO_REGION_BYTES, 0600);
            shown = place;
            break;
        }
        const ObjectState shown_before = shown.empty() ? ObjectState{} : object_state(shown);
        const ObjectState place_before = object_state(place);


        bool cleared_while_running = false;
        bool guarded_while_running = false;
        ObjectState shown_while_running;
        CopyRun run = run_copy(video_name, audio_name, row.stand == NO_LOCKS, [&] {
            const size_t no_marker = static_cast<size_t>(-1);
            cleared_while_running = driver_reads(video_name, VIDEO_REGION_BYTES, no_marker, 0) == 0 &&
                                    driver_reads(audio_name, AUDIO_REGION_BYTES, no_marker, 0) == 0 &&
                                    (object_state(place).mode & 07777) == 0600;
            guarded_while_running = guard_answer() == INSTANCE_LOCK_HELD_ELSEWHERE;
            if (!shown.empty())
                shown_while_running = object_state(shown);
        });

        EXPECT_EQ(run.exit_code, 0);
        bool runs = row.outcome == RUNS_CLEARED || row.outcome == RUNS_UNCLEARED;
        EXPECT_EQ(run.loop_ran, runs);
        std::vector<RecordedMessage> boxes;
        if (row.outcome == ALREADY_RUNNING)
            boxes = {{"Quillvex client already running.", "Error", MESSAGE_ICON_WARNING}};
        if (row.outcome == VIDEO_ERROR)
            boxes = {{std::strerror(row.error), "Video Error", MESSAGE_ICON_WARNING}};
        EXPECT_EQ(run.boxes, boxes);
        if (row.outcome == RUNS_CLEARED) {
            EXPECT_TRUE(cleared_while_running) << "a black frame and silence, full size, the user's alone";
            EXPECT_TRUE(guarded_while_running);
        }
        if (row.outcome == RUNS_UNCLEARED) {
            EXPECT_EQ(shown_while_running, shown_before) << "cleared or resized without the guard";
        }
        if (!runs) {
            EXPECT_EQ(object_state(place).inode, place_before.inode) << "what stood there was replaced";
            EXPECT_FALSE(region_exists(audio_name)) << "the audio region is not attempted";
        }
        if (!shown.empty()) {
            EXPECT_EQ(object_state(shown), shown_before) << "a region another copy shows was touched";
        }
        if (holder != -1)
            close(holder);
    }
}

TEST_F(Startup, RegionFailureEndsStartUpWithTheSystemText)
{
    struct Case {
        bool audio_fails;
        const char* caption;
    };
    for (const Case& c : {Case{false, "Video Error"}, Case{true, "Quillvex Audio"}}) {
        SCOPED_TRACE(c.caption);
        recorder.clear();
        remove_own_names();
        bool audio_fails = c.audio_fails;
        if (audio_fails) {
            // The video region exists at its full size already, so only the audio one has to grow.
            SharedRegion video;
            ASSERT_EQ(create_shared_region(video_name.c_str(), VIDEO_REGION_BYTES, &video), 1);
            close_shared_region(&video);
        }
        // A file-size limit makes the new region's sizing fail, as a full system would.
        signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small{4096, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int started = start_program(names, &resources);
        setrlimit(RLIMIT_FSIZE, &saved);

        EXPECT_EQ(started, 0);
        EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{std::strerror(EFBIG), c.caption,
                                                                      MESSAGE_ICON_WARNING}}));
        EXPECT_EQ(resources.audio_region.view, nullptr);
        EXPECT_EQ(resources.video_region.view != nullptr, audio_fails);
        if (!audio_fails) {
            EXPECT_FALSE(region_exists(audio_name)) << "the audio region is not attempted";
        }
        EXPECT_EQ(stream_state, nullptr);
        EXPECT_EQ(link_sockets, nullptr);
        expect_no_windows();
        finish_program(&resources);
        EXPECT_EQ(resources.video_region.view, nullptr);
        EXPECT_EQ(resources.video_region.descriptor, -1);
        expect_guard_released();
    }
}

TEST_F(Startup, MediaFailureReleasesEverythingWithoutWindows)
{
    set_drawing_start_status_for_test(2);
    EXPECT_EQ(start_program(names, &resources), 0);
    EXPECT_EQ(recorder.messages(),
              (std::vector<RecordedMessage>{{"Error: Gdi+ failed!", "Error", MESSAGE_ICON_WARNING}}));
    EXPECT_NE(stream_state, nullptr);
    EXPECT_NE(link_sockets, nullptr);
    expect_no_windows();
    finish_program(&resources);
    EXPECT_EQ(stream_state, nullptr);
    EXPECT_EQ(link_sockets, nullptr);
    EXPECT_EQ(resources.video_region.view, nullptr);
    EXPECT_EQ(resources.audio_region.view, nullptr);
    EXPECT_EQ(resources.video_region.descriptor, -1);
    EXPECT_EQ(resources.audio_region.descriptor, -1);
    expect_guard_released();
}

TEST(OutputSizeClamp, LargeSizesBecomeTheLargestAndBadOnesTheDefault)
{
    struct Case {
        int16_t width, height, clamped_width, clamped_height;
    };
    for (const Case& c : {Case{1920, 1080, 1280, 960}, Case{1280, 1000, 1280, 960}, Case{2000, 240, 1280, 960},
                          Case{800, 600, 800, 600}, Case{1280, 960, 1280, 960}, Case{176, 144, 176, 144},
                          Case{0, 0, 320, 240}, Case{640, 0, 320, 240}, Case{-5, 480, 320, 240},
                          Case{-1, 2000, 1280, 960}, Case{-32768, -32768, 320, 240}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ClientSettings settings;
        settings.output_width = c.width;
        settings.output_height = c.height;
        clamp_output_size(&settings);
        EXPECT_EQ(settings.output_width, c.clamped_width);
        EXPECT_EQ(settings.output_height, c.clamped_height);
    }
}

TEST_F(Startup, LoopEndsWhenTheDialogClosesAndPlacementsReachThePreview)
{
    ASSERT_EQ(start_program(names, &resources), 1);

    // A session start asks from its own thread; the window follows when the loop gets to it.
    std::thread([] { request_preview_placement(20, 20, 176, 144); }).join();
    ASSERT_TRUE(eventually([] {
        QCoreApplication::processEvents();
        return preview_window->geometry() == QRect(20, 20, 176, 144);
    }));
    EXPECT_FALSE(preview_window->isVisible());

    QTimer::singleShot(0, resources.dialog, [&] { resources.dialog->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    stop_streaming();
    finish_program(&resources);
    expect_guard_released();
}

TEST_F(Startup, SavedSizeIsClampedInMemoryAndTheFileLeftAsItIs)
{
    struct Case {
        const char* saved_size;
        int16_t width, height;
    };
    for (const Case& c : {Case{"1920x1080", 1280, 960}, Case{"2000x240", 1280, 960}, Case{"800x600", 800, 600},
                          Case{"0x0", 320, 240}}) {
        SCOPED_TRACE(c.saved_size);
        std::string path = config_folder.folder() + "/quillvex-settings";
        std::string text = std::string("192.168.1.20\n1035:5000\n") + c.saved_size + "\n";
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);

        ASSERT_EQ(start_program(names, &resources), 1);
        EXPECT_STREQ(client_settings.phone_ip, "192.168.1.20");
        EXPECT_EQ(client_settings.connection_method, METHOD_WIFI_SERVER);
        EXPECT_EQ(client_settings.phone_port, 5000);
        EXPECT_EQ(client_settings.output_width, c.width);
        EXPECT_EQ(client_settings.output_height, c.height);
        finish_program(&resources);

        std::string after(text.size() + 16, '\0');
        file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        after.resize(std::fread(after.data(), 1, after.size(), file));
        std::fclose(file);
        EXPECT_EQ(after, text);
    }
}
