/*
 * Tests where the program keeps its settings and log files, and how it makes their folders.
 * filesIn puts both files in the folder it is given. userFiles builds them under $XDG_CONFIG_HOME
 * and $XDG_STATE_HOME, or under HOME's .config and .local/state when those are unset, empty or
 * relative, and takes the home from the user database when HOME is unset. createFolders makes the
 * parent folders of the given files with mode 0700 and throws IoError naming a path in the way.
 */
#include "core/AppPaths.h"

#include "core/Errors.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

/// Sets or unsets environment variables for one test (each test runs in a process of its own).
void setVariable(const char* name, const char* value) {
    // A null value unsets the variable, unlike "", which leaves it set but empty; the cases test
    // both.
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(AppPaths, APlainBuildKeepsBothFilesInOneFolder) {
    const AppFiles files = filesIn("/opt/corvessa");
    EXPECT_EQ(files.settings, "/opt/corvessa/AutoOrmitane.dat");
    EXPECT_EQ(files.log, "/opt/corvessa/AutoOrmitane.log");
}

TEST(AppPaths, PerUserFilesFollowTheXdgFolders) {
    struct Case {
        const char *home, *config, *state;
        const char *settings, *log;
    } cases[] = {
        {"/home/u", nullptr, nullptr, "/home/u/.config/corvessa/AutoOrmitane.dat",
         "/home/u/.local/state/corvessa/AutoOrmitane.log"},
        {"/home/u", "/cfg", "/st", "/cfg/corvessa/AutoOrmitane.dat", "/st/corvessa/AutoOrmitane.log"},
        {"/home/u", "", "", "/home/u/.config/corvessa/AutoOrmitane.dat",
         "/home/u/.local/state/corvessa/AutoOrmitane.log"},
        // relative values are not valid XDG folders and are passed over
        {"/home/u", "cfg", "./st", "/home/u/.config/corvessa/AutoOrmitane.dat",
         "/home/u/.local/state/corvessa/AutoOrmitane.log"},
        {"relative", "/cfg", "/st", "/cfg/corvessa/AutoOrmitane.dat", "/st/corvessa/AutoOrmitane.log"},
    };
    // Traced: HOME "/home/u" with config "cfg" ignores the relative value and gives
    // /home/u/.config/corvessa/AutoOrmitane.dat, while HOME "relative" still works when both XDG
    // folders are absolute, since HOME is then never used.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.home) + " " + (c.config ? c.config : "(unset)"));
        setVariable("HOME", c.home);
        setVariable("XDG_CONFIG_HOME", c.config);
        setVariable("XDG_STATE_HOME", c.state);
        const AppFiles files = userFiles();
        EXPECT_EQ(files.settings, c.settings);
        EXPECT_EQ(files.log, c.log);
    }
}

TEST(AppPaths, WithoutHomeTheUserDatabaseNamesTheHomeFolder) {
    // Read before HOME is unset, so the expected folder comes only from the user database.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_TRUE(user && user->pw_dir);
    setVariable("HOME", nullptr);
    setVariable("XDG_CONFIG_HOME", nullptr);
    setVariable("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(userFiles().settings, fs::path(user->pw_dir) / ".config/corvessa/AutoOrmitane.dat");
}

class CreateFoldersTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart; remove_all clears anything a crashed
        // run left.
        root_ = fs::temp_directory_path() / ("apppaths-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    static unsigned modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    fs::path root_;
};

TEST_F(CreateFoldersTest, NewFoldersAreTheOwnersOnlyAndExistingOnesStayAsTheyAre) {
    fs::create_directories(root_ / "home/.local");
    ::chmod((root_ / "home/.local").c_str(), 0755);
    // With no umask, the 0700 seen afterwards must come from createFolders itself, not from the
    // mask.
    const mode_t oldMask = ::umask(0);
    // The folders to make are the parents of these files; home/.local already exists and must not
    // be touched.
    createFolders({root_ / "home/.config/corvessa/AutoOrmitane.dat", root_ / "home/.local/state/corvessa/x.log"});
    ::umask(oldMask);
    for (const char* folder :
         {"home/.config", "home/.config/corvessa", "home/.local/state", "home/.local/state/corvessa"})
        EXPECT_EQ(modeOf(root_ / folder), 0700u) << folder;
    EXPECT_EQ(modeOf(root_ / "home/.local"), 0755u);
    // Folders that already exist, shared by two files, are no error.
    EXPECT_NO_THROW(createFolders({root_ / "home/.config/corvessa/a", root_ / "home/.config/corvessa/b"}));
}

TEST_F(CreateFoldersTest, AFileInTheWayIsAnError) {
    // A plain file where .config should be stops the folder from being made; the error must name
    // that file.
    std::ofstream(root_ / ".config") << "not a folder";
    try {
        createFolders({root_ / ".config/corvessa/AutoOrmitane.dat", root_ / "state/AutoOrmitane.log"});
        FAIL() << "no error";
    } catch (const IoError& error) {
        EXPECT_NE(std::string(error.what()).find((root_ / ".config").string()), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace corvessa
