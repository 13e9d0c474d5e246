// The single-instance guard: one holder at a time, in both of its backings, and never left behind by
// a process that dies.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/instance_lock.h"

namespace {

std::string test_lock_name()
{
    return "QuillvexTest" + std::to_string(getpid());
}

// Runs the cases once with a run-time folder (file lock) and once without (abstract socket).
class InstanceLockTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved = old ? old : "";
        had_saved = old != nullptr;
        if (GetParam()) {
            char folder[] = "/tmp/quillvex-lock-XXXXXX";
            ASSERT_NE(mkdtemp(folder), nullptr);
            runtime_folder = folder;
            setenv("XDG_RUNTIME_DIR", folder, 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    void TearDown() override
    {
        release_instance_lock(&first);
        release_instance_lock(&second);
        if (had_saved)
            setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        if (!runtime_folder.empty()) {
            unlink((runtime_folder + "/" + name + ".lock").c_str());
            rmdir(runtime_folder.c_str());
        }
    }

    std::string name = test_lock_name();
    std::string runtime_folder;
    std::string saved;
    bool had_saved = false;
    InstanceLock first;
    InstanceLock second;
};

}  // namespace

TEST_P(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo)
{
    ASSERT_EQ(acquire_instance_lock(name.c_str(), &first), INSTANCE_LOCK_ACQUIRED);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second), INSTANCE_LOCK_HELD_ELSEWHERE);
    EXPECT_EQ(second.descriptor, -1);
    // The refusal leaves the first holder undisturbed.
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second), INSTANCE_LOCK_HELD_ELSEWHERE);

    release_instance_lock(&first);
    release_instance_lock(&first);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &second), INSTANCE_LOCK_ACQUIRED);
}

TEST_P(InstanceLockTest, HeldByAnotherProcessAndGoneWhenItIsKilled)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        InstanceLock held;
        char answer = acquire_instance_lock(name.c_str(), &held) == INSTANCE_LOCK_ACQUIRED ? 'y' : 'n';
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
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &first), INSTANCE_LOCK_HELD_ELSEWHERE);

    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(acquire_instance_lock(name.c_str(), &first), INSTANCE_LOCK_ACQUIRED);
}

TEST_P(InstanceLockTest, UnusableNamesAreUnavailableNotHeld)
{
    for (const char* bad : {"", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(acquire_instance_lock(bad, &first), INSTANCE_LOCK_UNAVAILABLE);
        EXPECT_EQ(first.descriptor, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Backings, InstanceLockTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RuntimeFolder" : "AbstractSocket"; });
