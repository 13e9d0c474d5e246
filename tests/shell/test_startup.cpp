// Start-up paths of the program: the normal start with both regions readable by name from another
// process, the second copy, the failures of either region and of the media initialisation, the
// output-size clamp, and the event loop ending when the dialog closes. Offscreen, every box recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "link/link_sockets.h"
#include "pipeline/audio_session.h"
#include "pipeline/stream_state.h"
#include "pipeline/video_session.h"
#include "platform/drawing.h"
#include "platform/message_box.h"
#include "platform/preview_surface.h"
#include "shell/program.h"
#include "shell/settings_file.h"
#include "tests/support/message_recorder.h"
#include "tests/support/qt_application.h"
#include "tests/support/stream_fixture.h"

namespace {

QUILLVEX_QT_APPLICATION_FOR_TESTS;

std::string region_path(const char* name)
{
    return std::string("/") + name;
}

bool region_exists(const char* name)
{
    int fd = shm_open(region_path(name).c_str(), O_RDONLY, 0);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

// Opens a region by name in a child process, as a driver would, and checks its size and that it
// holds only zero bytes but for `marker` at `marker_at`. 0 when all held.
int driver_reads(const char* name, size_t bytes, size_t marker_at, uint8_t marker)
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

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        shm_unlink(region_path(VIDEO_REGION_NAME).c_str());
        shm_unlink(region_path(AUDIO_REGION_NAME).c_str());
        set_drawing_start_status_for_test(0);
        client_settings = ClientSettings{};
    }

    void TearDown() override
    {
        finish_program(&resources);
        set_drawing_start_status_for_test(0);
        shm_unlink(region_path(VIDEO_REGION_NAME).c_str());
        shm_unlink(region_path(AUDIO_REGION_NAME).c_str());
    }

    // After an early end: nothing of the dialog's world was made.
    void expect_no_windows()
    {
        EXPECT_EQ(resources.dialog, nullptr);
        EXPECT_EQ(preview_window, nullptr);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    }

    // The guard is free again once the teardown has run.
    void expect_guard_released()
    {
        InstanceLock next;
        EXPECT_EQ(acquire_instance_lock(INSTANCE_LOCK_NAME, &next), INSTANCE_LOCK_ACQUIRED);
        release_instance_lock(&next);
    }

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
    ASSERT_EQ(start_program(&resources), 1);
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
    EXPECT_EQ(driver_reads(VIDEO_REGION_NAME, VIDEO_REGION_BYTES, VIDEO_REGION_BYTES - 1, 0x11), 0);
    EXPECT_EQ(driver_reads(AUDIO_REGION_NAME, AUDIO_REGION_BYTES, 0, 0x22), 0);

    ASSERT_NE(resources.dialog, nullptr);
    EXPECT_TRUE(resources.dialog->isVisible());
    ASSERT_NE(preview_window, nullptr);
    EXPECT_FALSE(preview_window->isVisible());
    EXPECT_EQ(preview_window->windowTitle(), QString("Quillvex Video"));
    EXPECT_EQ(preview_window->geometry(), QRect(400, 200, 320, 240));
    for (QWidget* window : {resources.dialog.data(), preview_window}) {
        QList<QSize> sizes = window->windowIcon().availableSizes();
        EXPECT_TRUE(sizes.contains(QSize(16, 16)));
        EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    }

    // A second start while this one runs is refused and leaves this one as it is.
    ProgramResources second;
    EXPECT_EQ(start_program(&second), 0);
    EXPECT_EQ(recorder.messages(),
              (std::vector<RecordedMessage>{{"Quillvex client already running.", "Error", MESSAGE_ICON_WARNING}}));
    finish_program(&second);
    EXPECT_TRUE(resources.dialog->isVisible());
    EXPECT_EQ(stream_state, resources.state);
    EXPECT_EQ(link_sockets, resources.sockets);
    EXPECT_EQ(preview_window, resources.preview.data());
    InstanceLock third;
    EXPECT_EQ(acquire_instance_lock(INSTANCE_LOCK_NAME, &third), INSTANCE_LOCK_HELD_ELSEWHERE);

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
    for (const auto& [name, bytes] : {std::pair{VIDEO_REGION_NAME, VIDEO_REGION_BYTES},
                                      std::pair{AUDIO_REGION_NAME, AUDIO_REGION_BYTES}}) {
        int fd = shm_open(region_path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1) << name;
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        auto* view = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(view, MAP_FAILED);
        std::memset(view, 0xA5, bytes);
        munmap(view, bytes);
        close(fd);
    }
    ASSERT_EQ(start_program(&resources), 1);
    const size_t no_marker = static_cast<size_t>(-1);
    EXPECT_EQ(driver_reads(VIDEO_REGION_NAME, VIDEO_REGION_BYTES, no_marker, 0), 0);
    EXPECT_EQ(driver_reads(AUDIO_REGION_NAME, AUDIO_REGION_BYTES, no_marker, 0), 0);

    // A copy refused by the guard leaves the running copy's picture alone.
    stream_state->video_out[0] = 0x33;
    ProgramResources second;
    EXPECT_EQ(start_program(&second), 0);
    finish_program(&second);
    EXPECT_EQ(driver_reads(VIDEO_REGION_NAME, VIDEO_REGION_BYTES, 0, 0x33), 0);
}

TEST_F(Startup, SecondCopyMakesNothing)
{
    InstanceLock first_copy;
    ASSERT_EQ(acquire_instance_lock(INSTANCE_LOCK_NAME, &first_copy), INSTANCE_LOCK_ACQUIRED);
    EXPECT_EQ(start_program(&resources), 0);
    EXPECT_EQ(recorder.messages(),
              (std::vector<RecordedMessage>{{"Quillvex client already running.", "Error", MESSAGE_ICON_WARNING}}));
    EXPECT_FALSE(region_exists(VIDEO_REGION_NAME));
    EXPECT_FALSE(region_exists(AUDIO_REGION_NAME));
    EXPECT_EQ(stream_state, nullptr);
    expect_no_windows();
    finish_program(&resources);
    // The first copy still holds its guard.
    InstanceLock other;
    EXPECT_EQ(acquire_instance_lock(INSTANCE_LOCK_NAME, &other), INSTANCE_LOCK_HELD_ELSEWHERE);
    release_instance_lock(&first_copy);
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
        shm_unlink(region_path(VIDEO_REGION_NAME).c_str());
        shm_unlink(region_path(AUDIO_REGION_NAME).c_str());
        bool audio_fails = c.audio_fails;
        if (audio_fails) {
            // The video region exists at its full size already, so only the audio one has to grow.
            SharedRegion video;
            ASSERT_EQ(create_shared_region(VIDEO_REGION_NAME, VIDEO_REGION_BYTES, &video), 1);
            close_shared_region(&video);
        }
        // A file-size limit makes the new region's sizing fail, as a full system would.
        signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small{4096, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int started = start_program(&resources);
        setrlimit(RLIMIT_FSIZE, &saved);

        EXPECT_EQ(started, 0);
        EXPECT_EQ(recorder.messages(), (std::vector<RecordedMessage>{{std::strerror(EFBIG), c.caption,
                                                                      MESSAGE_ICON_WARNING}}));
        EXPECT_EQ(resources.audio_region.view, nullptr);
        EXPECT_EQ(resources.video_region.view != nullptr, audio_fails);
        if (!audio_fails) {
            EXPECT_FALSE(region_exists(AUDIO_REGION_NAME)) << "the audio region is not attempted";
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
    EXPECT_EQ(start_program(&resources), 0);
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
    ASSERT_EQ(start_program(&resources), 1);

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

        ASSERT_EQ(start_program(&resources), 1);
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
