// Which folder stands for the configuration folder, and that it is made when missing. HOME and
// XDG_CONFIG_HOME are pointed into a fresh temporary folder for each case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/config_folder.h"

namespace {

// Each test gets its own folder under /tmp, and HOME and XDG_CONFIG_HOME are saved in SetUp and
// restored in TearDown, so a case may set or unset them freely without touching the real
// configuration folder.
class ConfigFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quillvex-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            // nullopt marks a variable that was unset, which is kept apart from one set to empty,
            // so TearDown unsets it rather than setting it to "".
            saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
    }

    void TearDown() override
    {
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

}  // namespace

TEST_F(ConfigFolderTest, FolderFromTheEnvironmentIsMadeWhenMissing)
{
    struct Case {
        const char* name;
        // Only absolute values get root put in front, so "/xdg//" becomes root + "/xdg//"; empty
        // and relative values are passed as they are, to reach the ~/.config fallback.
        std::optional<std::string> xdg_config_home;  // below root when it starts with '/'
        std::string expected;                        // below root
    };
    const Case cases[] = {
        {"absolute XDG_CONFIG_HOME", "/xdg/quillvex", "/xdg/quillvex"},
        {"trailing slashes dropped", "/xdg//", "/xdg"},
        {"unset: ~/.config", std::nullopt, "/home/.config"},
        {"empty: ~/.config", "", "/home/.config"},
        {"relative is ignored", "relative/config", "/home/.config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("HOME", (root + "/home").c_str(), 1);
        if (!c.xdg_config_home)
            unsetenv("XDG_CONFIG_HOME");
        else if (!c.xdg_config_home->empty() && (*c.xdg_config_home)[0] == '/')
            setenv("XDG_CONFIG_HOME", (root + *c.xdg_config_home).c_str(), 1);
        else
            setenv("XDG_CONFIG_HOME", c.xdg_config_home->c_str(), 1);
        char path[260];
        ASSERT_EQ(config_folder_path(path, sizeof path), 1);
        EXPECT_EQ(std::string(path), root + c.expected);
        struct stat status;
        ASSERT_EQ(stat(path, &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The created folder must carry owner-only permissions, exactly 0700.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
}

TEST_F(ConfigFolderTest, FolderThatCannotBeHadGivesZeroAndAnEmptyPath)
{
    // An ordinary file can neither hold a folder below it nor serve as the folder itself.
    std::ofstream(root + "/plain-file") << "x";
    // Six parts of 51 characters put 306 characters after root, more than the 260-byte buffer
    // holds.
    std::string long_path = root;
    for (int i = 0; i < 6; ++i)
        long_path += "/" + std::string(50, 'd');
    struct Case {
        const char* name;
        std::string xdg_config_home;
        int path_chars;
    };
    const Case cases[] = {
        {"below an ordinary file", root + "/plain-file/config", 260},
        {"an ordinary file itself", root + "/plain-file", 260},
        {"path longer than the buffer", long_path, 260},
        {"buffer of one byte", root, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("XDG_CONFIG_HOME", c.xdg_config_home.c_str(), 1);
        // The buffer starts non-empty so the check below shows the function cleared it; the
        // one-byte case is not checked for content.
        char path[260] = "unchanged";
        EXPECT_EQ(config_folder_path(path, c.path_chars), 0);
        if (c.path_chars > 1) {
            EXPECT_STREQ(path, "");
        }
    }
    // The first part of the long path must not exist, so a path too long for the buffer is refused
    // before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(root + "/" + std::string(50, 'd')));
}
