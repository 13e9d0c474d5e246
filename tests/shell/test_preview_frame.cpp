// The preview window under a real window manager: its outer rectangle, frame included, is what
// creation and every session's placement give, also before the frame was ever known. The suite
// starts its own X display (Xvfb, on a display number the server picks) with openbox on it and
// ends both; the frame is read from the X server, the window manager's frame window, as a user
// sees it on the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pipeline/stream_state.h"
#include "platform/preview_surface.h"
#include "shell/program.h"
#include "shell/settings_file.h"
#include "tests/support/message_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts a program of the system that ends with this process; -1 when it cannot be started.
pid_t start_helper(const std::vector<std::string>& command, int keep_open = -1)
{
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        if (keep_open != -1)
            fcntl(keep_open, F_SETFD, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

void end_helper(pid_t* child)
{
    if (*child <= 0)
        return;
    kill(*child, SIGTERM);
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waitpid(*child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(*child, SIGKILL);
            waitpid(*child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *child = -1;
}

xcb_connection_t* x_connection = nullptr;

xcb_atom_t x_atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        x_connection, xcb_intern_atom(x_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The window manager announces itself on the root window once it manages windows.
bool window_manager_running()
{
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x_connection)).data->root;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        x_connection,
        xcb_get_property(x_connection, 0, root, x_atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    bool running = reply && xcb_get_property_value_length(reply) == 4;
    free(reply);
    return running;
}

// Xvfb with openbox, and the application on that display.
class DisplayWithWindowManager : public ::testing::Environment {
public:
    void SetUp() override
    {
        int display_number[2];
        ASSERT_EQ(pipe2(display_number, O_CLOEXEC), 0);
        xvfb = start_helper({"Xvfb", "-displayfd", std::to_string(display_number[1]), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"},
                            display_number[1]);
        close(display_number[1]);
        std::string number;
        pollfd ready{display_number[0], POLLIN, 0};
        char digit;
        while (poll(&ready, 1, 20000) == 1 && read(display_number[0], &digit, 1) == 1 && digit != '\n')
            number += digit;
        close(display_number[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start (scripts/setup installs it)";
        display = ":" + number;
        setenv("DISPLAY", display.c_str(), 1);
        x_connection = xcb_connect(display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(x_connection), 0);

        openbox = start_helper({"openbox", "--sm-disable"});
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!window_manager_running() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(window_manager_running()) << "openbox did not start (scripts/setup installs it)";

        setenv("QT_QPA_PLATFORM", "xcb", 1);
        application = new QApplication(argc, argv);
    }

    void TearDown() override
    {
        delete application;
        application = nullptr;
        end_helper(&openbox);
        if (x_connection)
            xcb_disconnect(x_connection);
        x_connection = nullptr;
        end_helper(&xvfb);
    }

private:
    pid_t xvfb = -1;
    pid_t openbox = -1;
    std::string display;
    int argc = 1;
    char name[16] = "quillvex_tests";
    char* argv[2] = {name, nullptr};
    QApplication* application = nullptr;
};

const auto* const display_environment = ::testing::AddGlobalTestEnvironment(new DisplayWithWindowManager);

struct OnScreen {
    bool framed = false;  // inside a frame of the window manager
    QRect outer;          // the frame, or the window itself when it has none
    bool operator==(const OnScreen&) const = default;
};

void PrintTo(const OnScreen& seen, std::ostream* out)
{
    *out << (seen.framed ? "framed, " : "not framed, ") << seen.outer.x() << "," << seen.outer.y() << " "
         << seen.outer.width() << "x" << seen.outer.height();
}

// Where the window stands on the screen now, by the X server.
OnScreen on_screen(WId window_id)
{
    OnScreen seen;
    auto window = static_cast<xcb_window_t>(window_id);
    for (;;) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(x_connection, xcb_query_tree(x_connection, window), nullptr);
        if (!tree)
            return seen;
        bool top = tree->parent == tree->root;
        xcb_window_t parent = tree->parent;
        free(tree);
        if (top)
            break;
        window = parent;
        seen.framed = true;
    }
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(x_connection, xcb_get_geometry(x_connection, window), nullptr);
    if (geometry) {
        seen.outer = QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                           geometry->height + 2 * geometry->border_width);
        free(geometry);
    }
    return seen;
}

// Runs the event loop until the window stands framed at `outer`, for at most 10 s; then what it is.
OnScreen wait_on_screen(QWidget* window, const QRect& outer)
{
    OnScreen wanted{true, outer};
    auto deadline = Clock::now() + std::chrono::seconds(10);
    OnScreen seen;
    while ((seen = on_screen(window->winId())) != wanted && Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What the window manager and the program still had to do is done by now: it stays there.
    for (int round = 0; round < 10; round++) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return on_screen(window->winId());
}

std::string own_name(const char* what)
{
    return "quillvex_frame_" + std::to_string(getpid()) + "_" + what;
}

class PreviewFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/quillvex-frame-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        config_folder = folder;
        setenv("XDG_CONFIG_HOME", config_folder.c_str(), 1);
        client_settings = ClientSettings{};
        ASSERT_EQ(start_program(names, &resources), 1);
        ASSERT_NE(preview_window, nullptr);
    }

    void TearDown() override
    {
        finish_program(&resources);
        for (const std::string& name : {video_name, audio_name})
            shm_unlink(("/" + name).c_str());
        std::string command = "rm -rf '" + config_folder + "'";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << config_folder;
    }

    // As a session start asks, from a thread of its own; applied when the loop gets to it.
    void session_places_the_preview(const QRect& outer)
    {
        QRect before = preview_window->geometry();
        std::thread([&] { request_preview_placement(outer.x(), outer.y(), outer.width(), outer.height()); }).join();
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (preview_window->geometry() == before && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_NE(preview_window->geometry(), before) << "the placement was never applied";
    }

    // As the command menu shows it.
    void show_preview()
    {
        stream_state->preview_visible.store(1);
        preview_window->show();
    }

    std::string config_folder;
    const std::string video_name = own_name("vcd");
    const std::string audio_name = own_name("vad");
    const RegionNames names{video_name.c_str(), audio_name.c_str()};
    MessageRecorder recorder;
    ProgramResources resources;
};

}  // namespace

TEST_F(PreviewFrame, IsCreatedWithItsOuterRectangle)
{
    show_preview();
    EXPECT_EQ(wait_on_screen(preview_window, QRect(400, 200, 320, 240)), (OnScreen{true, QRect(400, 200, 320, 240)}));
    EXPECT_TRUE(recorder.messages().empty());
}

TEST_F(PreviewFrame, EverySessionPlacesTheOuterRectangle)
{
    struct Step {
        const char* name;
        QRect outer;
        bool shown_before;  // the window is shown while the session places it
    };
    const Step steps[] = {
        {"the first session, before the window was ever shown", QRect(20, 20, 176, 144), false},
        {"a session while it is shown", QRect(20, 20, 352, 288), true},
        {"a session while it is hidden again", QRect(20, 20, 240, 160), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.shown_before)
            show_preview();
        else if (preview_window->isVisible())
            preview_window->close();  // hidden, as its close button does
        session_places_the_preview(step.outer);
        show_preview();
        EXPECT_EQ(wait_on_screen(preview_window, step.outer), (OnScreen{true, step.outer}));
    }
}
