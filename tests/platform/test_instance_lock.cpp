// The single-instance guard on a region's own object: one holder at a time, whatever the environment
// of each copy, never left behind by a process that dies, and taken without touching the object.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/instance_lock.h"

namespace {

// This test program, started again with QUILLVEX_LOCK_HOLDER set, is a copy that takes the guard of
// that name before any test runs: it writes 'a' (acquired), 'h' (held elsewhere) or 'u' (unavailable)
// to its standard output, keeps the guard until its standard input closes, and ends.
const int lock_holder_ran = [] {
    const char* name = getenv("QUILLVEX_LOCK_HOLDER");
    if (!name)
        return 0;
    SharedRegion region;
    InstanceLock lock;
    int result = acquire_instance_lock(name, &region, &lock);
    char answer = result == INSTANCE_LOCK_ACQUIRED ? 'a' : result == INSTANCE_LOCK_HELD_ELSEWHERE ? 'h' : 'u';
    if (write(STDOUT_FILENO, &answer, 1) != 1)
        _exit(2);
    char ignored;
    while (read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    _exit(0);
}();

std::string test_lock_name()
{
    return "QuillvexTest" + std::to_string(getpid());
}

// A copy of the program started with exactly the environment given.
struct Copy {
    pid_t pid = -1;
    int to_copy = -1;
    char answer = 0;
};

Copy start_copy(const std::string& name, const std::vector<std::string>& environment)
{
    int input[2], output[2];
    Copy copy;
    if (pipe(input) != 0 || pipe(output) != 0)
        return copy;
    std::vector<std::string> variables = environment;
    variables.push_back("QUILLVEX_LOCK_HOLDER=" + name);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char program[] = "lock-holder";
    char* argv[] = {program, nullptr};
    copy.pid = fork();
    if (copy.pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        close(input[1]);
        close(output[0]);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    copy.to_copy = input[1];
    if (read(output[0], &copy.answer, 1) != 1)
        copy.answer = '?';
    close(output[0]);
    return copy;
}

// Closes the copy's input, so it ends, and waits for it.
void end_copy(Copy* copy)
{
    if (copy->to_copy != -1)
        close(copy->to_copy);
    if (copy->pid > 0)
        waitpid(copy->pid, nullptr, 0);
    *copy = Copy{};
}

std::string make_runtime_folder()
{
    char folder[] = "/tmp/quillvex-lock-XXXXXX";
    return mkdtemp(folder) ? folder : "";
}

// Runs the cases once with a run-time folder set and once without; neither may matter.
class InstanceLockTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved = old ? old : "";
        had_saved = old != nullptr;
        if (GetParam()) {
            runtime_folder = make_runtime_folder();
            ASSERT_FALSE(runtime_folder.empty());
            setenv("XDG_RUNTIME_DIR", runtime_folder.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    void TearDown() override
    {
        release_instance_lock(&first);
        release_instance_lock(&second);
        close_shared_region(&first_region);
        close_shared_region(&second_region);
        if (had_saved)
            setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        if (!runtime_folder.empty())
            rmdir(runtime_folder.c_str());
        shm_unlink(("/" + name).c_str());
    }

    std::string name = test_lock_name();
    std::string runtime_folder;
    std::string saved;
    bool had_saved = false;
    SharedRegion first_region;
    SharedRegion second_region;
    InstanceLock first;
    InstanceLock second;
};

}  // namespace

TEST_P(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo)
{
    ASSERT_EQ(acquire_instance_lock(name.c_str(), &first_region, &first), INSTANCE_LOCK_ACQUIRED);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second_region, &second), INSTANCE_LOCK_HELD_ELSEWHERE);
    EXPECT_EQ(second.descriptor, -1);
    close_shared_region(&second_region);
    // The refusal leaves the first holder undisturbed.
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second_region, &second), INSTANCE_LOCK_HELD_ELSEWHERE);
    close_shared_region(&second_region);

    // The guard outlasts the first holder's region until it is given up itself.
    close_shared_region(&first_region);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second_region, &second), INSTANCE_LOCK_HELD_ELSEWHERE);
    close_shared_region(&second_region);
    release_instance_lock(&first);
    release_instance_lock(&first);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second_region, &second), INSTANCE_LOCK_ACQUIRED);
}

TEST_P(InstanceLockTest, HeldByAnotherProcessAndGoneWhenItIsKilled)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        SharedRegion region;
        InstanceLock held;
        char answer = acquire_instance_lock(name.c_str(), &region, &held) == INSTANCE_LOCK_ACQUIRED ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1)
            _exit(1);
        pause();  // killed while holding the lock, with no chance to release it
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &first_region, &first), INSTANCE_LOCK_HELD_ELSEWHERE);
    close_shared_region(&first_region);

    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &first_region, &first), INSTANCE_LOCK_ACQUIRED);
}

TEST_P(InstanceLockTest, UnusableNamesAreUnavailableNotHeld)
{
    for (const char* bad : {"", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(acquire_instance_lock(bad, &first_region, &first), INSTANCE_LOCK_UNAVAILABLE);
        EXPECT_EQ(first.descriptor, -1);
        EXPECT_EQ(first_region.descriptor, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Environments, InstanceLockTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithRuntimeFolder" : "WithoutRuntimeFolder"; });

TEST(InstanceLockCopies, CopiesStartedUnderDifferentEnvironmentsMeetOnOneGuard)
{
    const std::string name = test_lock_name();
    const std::string folder_one = make_runtime_folder();
    const std::string folder_two = make_runtime_folder();
    ASSERT_FALSE(folder_one.empty());
    ASSERT_FALSE(folder_two.empty());
    const std::vector<std::string> with_one = {"XDG_RUNTIME_DIR=" + folder_one};
    const std::vector<std::string> with_two = {"XDG_RUNTIME_DIR=" + folder_two};
    const std::vector<std::string> without = {};
    struct Case {
        const char* name;
        std::vector<std::string> first, second;
    };
    const Case cases[] = {
        {"first with a run-time folder, second without", with_one, without},
        {"first without, second with a run-time folder", without, with_one},
        {"two different run-time folders", with_one, with_two},
        {"neither with a run-time folder", without, without},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copy first = start_copy(name, c.first);
        EXPECT_EQ(first.answer, 'a');
        Copy second = start_copy(name, c.second);
        EXPECT_EQ(second.answer, 'h') << "both copies ran";
        end_copy(&second);
        // The first copy's end frees the guard for the other environment.
        end_copy(&first);
        Copy later = start_copy(name, c.second);
        EXPECT_EQ(later.answer, 'a');
        end_copy(&later);
    }
    shm_unlink(("/" + name).c_str());
    rmdir(folder_one.c_str());
    rmdir(folder_two.c_str());
}

TEST(InstanceLockObject, OnlyTheUsersOwnObjectAloneGivesTheGuardAndNoneIsTouched)
{
    const std::string name = test_lock_name() + "_object";
    const std::string path = "/" + name;
    const std::string other_path = path + "_other";
    struct Case {
        const char* name;
        bool other_owner;  // needs the superuser to make
        bool hard_linked;
        int expected;
    };
    const Case cases[] = {
        {"the user's own, readable by everyone", false, false, INSTANCE_LOCK_ACQUIRED},
        {"another user's", true, false, INSTANCE_LOCK_UNAVAILABLE},
        {"the user's own under a second name", false, true, INSTANCE_LOCK_UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && geteuid() != 0)
            continue;
        int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(ftruncate(fd, 100), 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        if (c.other_owner) {
            ASSERT_EQ(fchown(fd, 4321, 4321), 0);
        }
        close(fd);
        if (c.hard_linked) {
            ASSERT_EQ(link(("/dev/shm" + path).c_str(), ("/dev/shm" + other_path).c_str()), 0);
        }

        SharedRegion region;
        InstanceLock lock;
        EXPECT_EQ(acquire_instance_lock(name.c_str(), &region, &lock), c.expected);
        EXPECT_EQ(lock.descriptor != -1, c.expected == INSTANCE_LOCK_ACQUIRED);
        EXPECT_EQ(region.descriptor != -1, c.expected == INSTANCE_LOCK_ACQUIRED);
        struct stat status {};
        ASSERT_EQ(stat(("/dev/shm" + path).c_str(), &status), 0);
        // Taking the guard changes nothing: the mode and size are the region's sizing to set.
        EXPECT_EQ(status.st_mode & 07777, 0666u);
        EXPECT_EQ(status.st_size, 100);
        release_instance_lock(&lock);
        close_shared_region(&region);
        shm_unlink(path.c_str());
        shm_unlink(other_path.c_str());
    }
}
