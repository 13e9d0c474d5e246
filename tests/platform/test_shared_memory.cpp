// Named shared-memory regions: created zero-filled, read back by name from another process as a driver
// does, opened without being touched and then sized, existing regions grown or refused, failures
// reported with errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shared_memory.h"

namespace {

// Names of this process only, so parallel suites never meet.
std::string test_name(const char* what)
{
    // With process id 4242 and what "region", the name is quillvex_test_4242_region; callers add
    // the leading "/" themselves when they pass it to shm_open or shm_unlink.
    return "quillvex_test_" + std::to_string(getpid()) + "_" + what;
}

// Each test gets its own region name and SharedRegion. Looping tests call TearDown between cases
// to unmap, close and unlink, so the next case starts with no object under that name.
class SharedMemory : public ::testing::Test {
protected:
    void TearDown() override
    {
        unmap_shared_view(&region);
        close_shared_region(&region);
        // When nothing was created, the unlink fails with ENOENT, and that result is ignored.
        shm_unlink(("/" + name).c_str());
    }

    // Makes an object of the given size with the given first bytes, as someone else left it.
    void existing_object(size_t bytes, const char* contents)
    {
        // O_EXCL makes the open fail if an object of this name is already there, so a leftover
        // from an earlier case fails the assertion instead of being reused.
        int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1);
        // Bytes past the written contents read back as zero, because ftruncate extends with zeros.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        // The write at offset 0 leaves out the terminating NUL, so "left over" fills exactly nine
        // bytes.
        ASSERT_EQ(pwrite(fd, contents, std::strlen(contents), 0), static_cast<ssize_t>(std::strlen(contents)));
        close(fd);
    }

    // Returns -1 when the object cannot be opened, so a missing object never equals an expected
    // size; the read-only open does not change the object.
    off_t object_size()
    {
        struct stat status {};
        int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
        if (fd == -1)
            return -1;
        fstat(fd, &status);
        close(fd);
        return status.st_size;
    }

    std::string name = test_name("region");
    SharedRegion region;
};

// Runs check in a child process and gives its exit status (0 when it held).
int in_other_process(const auto& check)
{
    // The child ends through _exit with check's value, so it never returns into the test runner's
    // own flow.
    pid_t child = fork();
    if (child == 0)
        _exit(check());
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal gives 100, which no check's own return code uses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST_F(SharedMemory, NewRegionIsZeroAndReadByNameFromAnotherProcess)
{
    // The test starts from no object, so the region must be newly made; ENOENT only means there
    // was nothing to remove.
    ASSERT_EQ(shm_unlink(("/" + name).c_str()) == 0 || errno == ENOENT, true);
    ASSERT_EQ(create_shared_region(name.c_str(), 8192, &region), 1);
    ASSERT_EQ(map_shared_view(&region), 1);
    ASSERT_NE(region.view, nullptr);
    for (size_t i = 0; i < 8192; i++)
        ASSERT_EQ(region.view[i], 0) << "at " << i;
    std::memcpy(region.view + 100, "frame", 5);
    // Writing the last byte shows that the whole 8192 bytes are mapped and shared.
    region.view[8191] = 0x5A;

    std::string path = "/" + name;
    int result = in_other_process([&] {
        int fd = shm_open(path.c_str(), O_RDONLY, 0);
        if (fd == -1)
            return 1;
        struct stat status {};
        // The mode must be exactly 0600, which is checked from the reader's side.
        if (fstat(fd, &status) != 0 || status.st_size != 8192 || (status.st_mode & 0777) != 0600)
            return 2;
        auto* view = static_cast<const uint8_t*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED)
            return 3;
        // view[0] and view[99] must stay zero, so the write touched only its five bytes at offset
        // 100.
        if (std::memcmp(view + 100, "frame", 5) != 0 || view[8191] != 0x5A || view[0] != 0 || view[99] != 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(SharedMemory, ExistingRegionKeepsItsBytesAndASmallOneIsGrown)
{
    struct Case {
        size_t existing_bytes;
        off_t size_after;
    };
    // Smaller than asked: grown, the old bytes kept and the new part zero. Larger: left as it is.
    for (const Case& c : {Case{100, 8192}, Case{8192, 8192}, Case{20000, 20000}}) {
        SCOPED_TRACE(c.existing_bytes);
        // "left over" is nine bytes, which is why the comparison covers 9 bytes and the zero check
        // starts at index 9.
        existing_object(c.existing_bytes, "left over");
        ASSERT_EQ(create_shared_region(name.c_str(), 8192, &region), 1);
        ASSERT_EQ(map_shared_view(&region), 1);
        EXPECT_EQ(object_size(), c.size_after);
        EXPECT_EQ(std::memcmp(region.view, "left over", 9), 0);
        bool rest_zero = true;
        for (size_t i = 9; i < 8192; i++)
            rest_zero = rest_zero && region.view[i] == 0;
        EXPECT_TRUE(rest_zero);
        region.view[8191] = 1;  // the last byte of the asked size is writable
        // Unlinking here lets the next case's O_EXCL creation succeed.
        TearDown();
    }
}

TEST_F(SharedMemory, OpeningLeavesTheObjectAsItIsAndSizingTakesItBackAndGrowsIt)
{
    const std::string object = "/dev/shm/" + name;
    existing_object(100, "left over");
    // A mode other than 0600 makes it visible whether opening changed it.
    ASSERT_EQ(chmod(object.c_str(), 0644), 0);
    struct stat status {};

    ASSERT_EQ(open_shared_region(name.c_str(), &region), 1);
    ASSERT_EQ(stat(object.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_size, 100);

    ASSERT_EQ(size_shared_region(&region, 8192), 1);
    ASSERT_EQ(stat(object.c_str(), &status), 0);
    // Sizing sets the mode to 0600 and grows 100 bytes to 8192, keeping the old contents.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 8192);
    ASSERT_EQ(map_shared_view(&region), 1);
    EXPECT_EQ(std::memcmp(region.view, "left over", 9), 0);

    // Only an opened region can be sized.
    SharedRegion none;
    // errno is cleared so that EBADF can only come from the sizing call on a region that was never
    // opened.
    errno = 0;
    EXPECT_EQ(size_shared_region(&none, 8192), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SharedMemory, RegionThatCannotReachItsSizeIsRefused)
{
    // A file-size limit makes growing fail as a full or restricted system would.
    std::string path = "/" + name;
    int result = in_other_process([&] {
        // The default action of SIGXFSZ ends the process, so it is ignored; growing past the limit
        // then fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // The 4096-byte limit is below the 8192 bytes asked for, so growing must fail.
        rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 1;
        SharedRegion small;
        // Both the failure result and errno EFBIG are required; return codes 1 to 4 say which step
        // did not hold.
        if (create_shared_region(name.c_str(), 8192, &small) != 0 || errno != EFBIG)
            return 2;
        if (small.descriptor != -1 || small.view != nullptr)
            return 3;
        // Refused before anything could be written past the end: the object was not made bigger.
        int fd = shm_open(path.c_str(), O_RDONLY, 0);
        struct stat status {};
        // An object that was removed, where fd is -1, also passes.
        if (fd != -1 && fstat(fd, &status) == 0 && status.st_size > 4096)
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(SharedMemory, BadNamesFailWithErrnoAndReleaseIsRepeatable)
{
    for (const char* bad : {"", "with/slash"}) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_EQ(create_shared_region(bad, 8192, &region), 0);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(region.descriptor, -1);
    }
    // A failed map leaves nothing open and says why.
    SharedRegion none;
    // The region has a size but no descriptor, so the mapping must fail with EBADF.
    none.bytes = 8192;
    EXPECT_EQ(map_shared_view(&none), 0);
    EXPECT_EQ(errno, EBADF);

    ASSERT_EQ(create_shared_region(name.c_str(), 4096, &region), 1);
    ASSERT_EQ(map_shared_view(&region), 1);
    // The second pass repeats the release on an already released region and must still leave view
    // null and descriptor -1.
    for (int twice = 0; twice < 2; twice++) {
        unmap_shared_view(&region);
        close_shared_region(&region);
        EXPECT_EQ(region.view, nullptr);
        EXPECT_EQ(region.descriptor, -1);
    }
}

TEST_F(SharedMemory, OnlyARegionOfTheUsersOwnAloneIsUsedAndItIsKeptToTheUser)
{
    const std::string object = "/dev/shm/" + name;
    const std::string other = object + "_other";
    enum Kind { OWN_OPEN_TO_ALL, HARD_LINKED, OTHER_OWNER, SYMLINK, FIFO, FOLDER };
    struct Case {
        const char* name;
        Kind kind;
        int error;  // 0: accepted
    };
    // Each kind of existing object is paired with the errno the creation must give, with 0 meaning
    // it is accepted.
    const Case cases[] = {
        {"the user's own, writable by everyone", OWN_OPEN_TO_ALL, 0},
        {"the user's own under a second name", HARD_LINKED, EMLINK},
        {"another user's", OTHER_OWNER, EACCES},
        {"a symbolic link to the user's own", SYMLINK, ELOOP},
        {"a FIFO", FIFO, EACCES},
        {"a folder", FOLDER, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == OTHER_OWNER && geteuid() != 0)
            continue;  // only the superuser can make another user's object
        switch (c.kind) {
        case OWN_OPEN_TO_ALL:
        case HARD_LINKED:
        case OTHER_OWNER:
            // The hard-linked object is made at 100 bytes and given mode 0666, so any growth or
            // mode change before the refusal would show through its second name.
            existing_object(c.kind == HARD_LINKED ? 100 : 8192, "left over");
            ASSERT_EQ(chmod(object.c_str(), 0666), 0);
            if (c.kind == HARD_LINKED) {
                ASSERT_EQ(link(object.c_str(), other.c_str()), 0);
            }
            if (c.kind == OTHER_OWNER) {
                ASSERT_EQ(chown(object.c_str(), 4321, 4321), 0);
            }
            break;
        case SYMLINK: {
            // The link points at a plain file that the test creates under the second name.
            int fd = open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_NE(fd, -1);
            close(fd);
            ASSERT_EQ(symlink(other.c_str(), object.c_str()), 0);
            break;
        }
        case FIFO:
            ASSERT_EQ(mkfifo(object.c_str(), 0600), 0);
            break;
        case FOLDER:
            ASSERT_EQ(mkdir(object.c_str(), 0700), 0);
            break;
        }

        errno = 0;
        int accepted = create_shared_region(name.c_str(), 8192, &region);
        EXPECT_EQ(accepted, c.error == 0 ? 1 : 0) << std::strerror(errno);
        if (accepted) {
            struct stat status {};
            ASSERT_EQ(stat(object.c_str(), &status), 0);
            // An accepted object ends at 0600 even though it was 0666 before.
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            EXPECT_EQ(region.descriptor, -1);
        }
        if (c.kind == HARD_LINKED) {
            // Refused before it was grown or its mode touched.
            struct stat status {};
            ASSERT_EQ(stat(other.c_str(), &status), 0);
            EXPECT_EQ(status.st_size, 100);
            EXPECT_EQ(status.st_mode & 07777, 0666u);
        }
        // After TearDown, the second name or symlink target is unlinked; the rmdir removes the
        // folder case's directory and finds nothing to remove for the other kinds.
        TearDown();
        unlink(other.c_str());
        rmdir(object.c_str());
    }
}
