/*
 * Checks how the program's autostart entry is written, found and removed. registerAutostart writes
 * one desktop entry, named after the executable's file name, into a given folder. AutostartPlaces
 * gathers the user folder and the machine-wide folders from the XDG variables, and
 * enableAutostart, disableAutostart and autostartEnabled work across them. Entries are checked
 * with the external desktop-file-validate tool and started with a real `gio launch`. Each
 * AutostartTest fixture works inside its own QTemporaryDir. Tests whose outcome depends on running
 * as root either skip or fork a child that gives up root.
 */
#include "core/Errors.h"
#include "shell/Autostart.h"
#include "tests/support/Environment.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so "\r\n" line ends come back unchanged; a file that cannot be opened
// gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorted so that comparisons with expected vectors do not depend on directory iteration order;
// directory_iterator throws when the folder is missing.
std::vector<std::string> entriesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Wraps the text in single quotes and turns each ' into '\'' (close quote, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string quotedForShell(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// Runs a shell command line and returns its standard output.
std::string run(const std::string& command, int* status = nullptr) {
    // Output is gathered in chunks of at most 511 characters. `status` receives pclose's wait
    // status, which is non-zero when the command exits with failure, or -1 when popen itself
    // failed.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int result = pipe ? pclose(pipe) : -1;
    if (status)
        *status = result;
    return output;
}

class AutostartTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    fs::path root{temp.path().toStdString()};
    fs::path list = root / "autostart";

    void SetUp() override { fs::create_directory(list); }

    void expectValid(const fs::path& entry) {
        int status = 0;
        // stderr is merged into the report, so the validator's messages show up in the failure
        // text.
        const std::string report = run("desktop-file-validate " + quotedForShell(entry.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << report;
        // An empty report is required as well as exit status 0, so warnings that the validator
        // prints while still exiting 0 fail the test too.
        EXPECT_EQ(report, "");
    }
};

TEST_F(AutostartTest, EntryNamesTheExecutableAndPassesTheValidator) {
    registerAutostart(list, "/opt/corvessa/corvessa");

    EXPECT_EQ(entriesIn(list), std::vector<std::string>{"corvessa.desktop"});
    EXPECT_EQ(readFile(list / "corvessa.desktop"), "[Desktop Entry]\n"
                                                   "Type=Application\n"
                                                   "Name=SQL Server Corvessa\n"
                                                   "Exec=/opt/corvessa/corvessa\n"
                                                   "TryExec=/opt/corvessa/corvessa\n"
                                                   "Terminal=false\n");
    struct stat info {};
    ASSERT_EQ(stat((list / "corvessa.desktop").c_str(), &info), 0);
    // The 07777 mask drops the file-type bits, so only the permission and special bits are
    // compared.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    expectValid(list / "corvessa.desktop");
}

// Exec is a quoted command line inside an escaped string: the quoting, then the string escapes, then %% for %.
TEST_F(AutostartTest, ExecQuotesReservedCharactersAndDoublesPercent) {
    struct Case {
        const char* executable;
        const char* exec;
    };
    const Case cases[] = {
        {"/opt/SQL Backup/corvessa", R"("/opt/SQL Backup/corvessa")"},
        {"/opt/100%/corvessa", "/opt/100%%/corvessa"},
        {"/opt/50% off/corvessa", R"("/opt/50%% off/corvessa")"},
        {"/opt/say \"hi\"/corvessa", R"("/opt/say \\"hi\\"/corvessa")"},
        {"/opt/$HOME/corvessa", R"("/opt/\\$HOME/corvessa")"},
        {"/opt/`id`/corvessa", R"("/opt/\\`id\\`/corvessa")"},
        {"/opt/back\\slash/corvessa", R"("/opt/back\\\\slash/corvessa")"},
        {"/opt/it's (new)/corvessa", R"("/opt/it's (new)/corvessa")"},
        {"/opt/tab\there/corvessa", R"("/opt/tab\there/corvessa")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(desktopExecValue(c.executable), c.exec);
        // Every case shares the file name "corvessa", so each registration overwrites the same
        // corvessa.desktop before it is checked.
        registerAutostart(list, c.executable);
        expectValid(list / "corvessa.desktop");
        EXPECT_NE(readFile(list / "corvessa.desktop").find(std::string("\nExec=") + c.exec + "\n"), std::string::npos);
    }
}

// A real launcher reads the entry back: GLib starts the command it finds in Exec, and the started program reports
// the path it was started as. (GLib cannot start a path holding "%", so those paths are checked above only.)
TEST_F(AutostartTest, LauncherStartsTheExactPath) {
    const char* folders[] = {"plain", "with space", R"(say "hi" $HOME `id` back\slash it's (new))"};
    const fs::path report = root / "started";
    // A FIFO is used for the report, so the `cat` below blocks until the launched script opens it
    // for writing. `timeout 10` limits the wait if the program is never started.
    ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const fs::path executable = root / folder / "corvessa";
        fs::create_directories(executable.parent_path());
        // printf '%s' writes $0 without a trailing newline, so the report can be compared exactly
        // with executable.string().
        std::ofstream(executable) << "#!/bin/sh\nprintf '%s' \"$0\" > " << quotedForShell(report.string()) << "\n";
        fs::permissions(executable, fs::perms::owner_all);

        registerAutostart(list, executable);
        // The started program inherits gio's output, so that goes to a file rather than back through a pipe.
        const fs::path log = root / "gio.log";
        // `env -i` starts gio with an empty environment apart from PATH. stdin comes from
        // /dev/null.
        const int status = std::system(("env -i PATH=/usr/bin:/bin gio launch " +
                                        quotedForShell((list / "corvessa.desktop").string()) + " >" +
                                        quotedForShell(log.string()) + " 2>&1 </dev/null")
                                           .c_str());
        ASSERT_EQ(status, 0) << readFile(log);
        EXPECT_EQ(run("timeout 10 cat " + quotedForShell(report.string())), executable.string());
    }
}

// Entries are keyed by file name: the moved path replaces the old corvessa.desktop, and corvessa-2
// gets an entry of its own.
TEST_F(AutostartTest, RegisteringAgainOverwritesOneEntryPerFileName) {
    registerAutostart(list, "/opt/old/corvessa");
    registerAutostart(list, "/opt/old/corvessa");
    registerAutostart(list, "/srv/moved/corvessa");
    registerAutostart(list, "/opt/copy/corvessa-2");

    EXPECT_EQ(entriesIn(list), (std::vector<std::string>{"corvessa-2.desktop", "corvessa.desktop"}));
    EXPECT_NE(readFile(list / "corvessa.desktop").find("\nExec=/srv/moved/corvessa\n"), std::string::npos);
    EXPECT_EQ(readFile(list / "corvessa.desktop").find("/opt/old"), std::string::npos);
    EXPECT_NE(readFile(list / "corvessa-2.desktop").find("\nExec=/opt/copy/corvessa-2\n"), std::string::npos);
}

// Root writes through permission bits, so the failures come from the shape of the tree.
TEST_F(AutostartTest, FailureThrowsAndLeavesNothingBehind) {
    // A regular file stands where a parent folder would have to be, so nothing can be created
    // below it.
    std::ofstream(root / "file") << "x";
    EXPECT_THROW(registerAutostart(root / "file" / "autostart", "/opt/corvessa/corvessa"), IoError);
    // registerAutostart does not create a missing folder; it throws instead.
    EXPECT_THROW(registerAutostart(root / "missing", "/opt/corvessa/corvessa"), IoError);

    fs::create_directories(list / "corvessa.desktop" / "occupied");
    // A directory occupies the entry's name. The throw must leave only that directory behind, with
    // no partly written or temporary file next to it.
    EXPECT_THROW(registerAutostart(list, "/opt/corvessa/corvessa"), IoError);
    EXPECT_EQ(entriesIn(list), std::vector<std::string>{"corvessa.desktop"});
    EXPECT_TRUE(fs::is_directory(list / "corvessa.desktop"));
}

TEST(AutostartPlaces, FollowTheXdgBaseDirectoryVariables) {
    struct Case {
        const char *configHome, *home, *configDirs;
        fs::path user;
        std::vector<fs::path> machine;
    } cases[] = {
        {"/c/home", "/h", "/x1:/x2", "/c/home/autostart", {"/x1/autostart", "/x2/autostart"}},
        {nullptr, "/h", nullptr, "/h/.config/autostart", {"/etc/xdg/autostart"}},
        {"", "/h", "", "/h/.config/autostart", {"/etc/xdg/autostart"}},
        {"relative", "/h", "rel::/x2:", "/h/.config/autostart", {"/x2/autostart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.string());
        test::Environment environment;
        environment.set("XDG_CONFIG_HOME", c.configHome);
        environment.set("HOME", c.home);
        environment.set("XDG_CONFIG_DIRS", c.configDirs);
        const AutostartPlaces places = AutostartPlaces::ofThisUser();
        EXPECT_EQ(places.user, c.user);
        EXPECT_EQ(places.machine, c.machine);
    }
}

/// A user's folder and two machine-wide folders under a temporary directory.
class AutostartPlacesTest : public AutostartTest {
protected:
    // This replaces the base SetUp, so `list` is not created here. The user folder is made by each
    // test that needs it.
    void SetUp() override {
        fs::create_directories(places.machine[0]);
        fs::create_directories(places.machine[1]);
    }
    std::string entryIn(const fs::path& folder) const { return readFile(folder / "corvessa.desktop"); }

    const fs::path program = "/opt/corvessa/corvessa";
    AutostartPlaces places{root / "home" / "autostart", {root / "xdg1" / "autostart", root / "xdg2" / "autostart"}};
};

// Folders are searched in the order user, first machine-wide, second machine-wide, and the first
// corvessa.desktop found decides. Hidden=true in that entry turns autostart off. The user's own
// entry also counts when TryExec names the program, even with spaces around "=" and CRLF line
// ends, and it does not count when TryExec names another path. Keys in groups other than [Desktop
// Entry] are ignored.
TEST_F(AutostartPlacesTest, TheEntryThatCountsDecides) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> entries; // folder (0 user, 1 and 2 machine-wide), text
        bool enabled;
    } cases[] = {
        {"none", {}, false},
        {"machine-wide", {{1, "[Desktop Entry]\nType=Application\nExec=/opt/corvessa/corvessa\n"}}, true},
        {"the second machine-wide folder", {{2, "[Desktop Entry]\nExec=/opt/corvessa/corvessa\n"}}, true},
        {"the first machine-wide folder hides the second",
         {{1, "[Desktop Entry]\nExec=/opt/corvessa/corvessa\nHidden=true\n"},
          {2, "[Desktop Entry]\nExec=/opt/corvessa/corvessa\n"}},
         false},
        {"the user's hidden entry hides the machine-wide one",
         {{0, "[Desktop Entry]\nHidden=true\n"}, {1, "[Desktop Entry]\nExec=/opt/corvessa/corvessa\n"}},
         false},
        {"the user's own entry", {{0, "[Desktop Entry]\r\nTryExec = /opt/corvessa/corvessa\r\nExec=x\r\n"}}, true},
        {"another copy's entry", {{0, "[Desktop Entry]\nTryExec=/srv/corvessa\nExec=/srv/corvessa\n"}}, false},
        {"a key of another group", {{1, "[Desktop Entry]\nExec=/opt/corvessa/corvessa\n[Other]\nHidden=true\n"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote; fs::remove on a missing file returns false without
        // throwing.
        for (const fs::path& folder : {places.user, places.machine[0], places.machine[1]})
            fs::remove(folder / "corvessa.desktop");
        fs::create_directories(places.user);
        for (const auto& [folder, text] : c.entries)
            std::ofstream(folder == 0 ? places.user / "corvessa.desktop"
                                      : places.machine[folder - 1] / "corvessa.desktop")
                << text;
        EXPECT_EQ(autostartEnabled(places, program), c.enabled);
    }
}

// Root may write the machine-wide folder: that entry is written, and removed again.
TEST_F(AutostartPlacesTest, WhereTheMachineWideFolderIsWritableItsEntryIsWrittenAndRemoved) {
    // The test needs write access to the first machine-wide folder; without it the test is skipped
    // rather than failed.
    if (::access(places.machine[0].c_str(), W_OK) != 0)
        GTEST_SKIP() << "the machine-wide folder of the test is not writable";
    fs::create_directories(places.user);
    std::ofstream(places.user / "corvessa.desktop") << "[Desktop Entry]\nHidden=true\n"; // left by an earlier uncheck

    // Enabling at machine-wide scope must also delete the user's Hidden entry, because it would
    // otherwise take precedence.
    EXPECT_EQ(enableAutostart(places, program), AutostartScope::MachineWide);
    EXPECT_TRUE(autostartEnabled(places, program));
    EXPECT_NE(entryIn(places.machine[0]).find("\nExec=/opt/corvessa/corvessa\n"), std::string::npos);
    EXPECT_TRUE(entriesIn(places.user).empty()) << "the user's hidden entry would hide it";
    expectValid(places.machine[0] / "corvessa.desktop");

    // Disabling with a writable machine-wide folder removes that entry and writes no hiding entry
    // for the user.
    disableAutostart(places, program);
    EXPECT_FALSE(autostartEnabled(places, program));
    EXPECT_TRUE(entriesIn(places.machine[0]).empty());
    EXPECT_TRUE(entriesIn(places.user).empty());
}

TEST_F(AutostartPlacesTest, WithoutTheMachineWideFolderTheUsersEntryIsWrittenInAFolderMadeForItAndRemoved) {
    std::ofstream(root / "file") << "x";
    // The first machine-wide folder cannot be made. The second one exists, yet the result is
    // ThisUser and it stays empty.
    places.machine = {root / "file" / "autostart", places.machine[1]};
    // The user folder and its missing parents are created by enableAutostart.
    places.user = root / "new" / "config" / "autostart";

    EXPECT_EQ(enableAutostart(places, program), AutostartScope::ThisUser);
    EXPECT_TRUE(autostartEnabled(places, program));
    EXPECT_NE(entryIn(places.user).find("\nTryExec=/opt/corvessa/corvessa\n"), std::string::npos);
    expectValid(places.user / "corvessa.desktop");
    EXPECT_TRUE(entriesIn(places.machine[1]).empty());

    disableAutostart(places, program);
    EXPECT_FALSE(autostartEnabled(places, program));
    EXPECT_TRUE(entriesIn(places.user).empty());
}

TEST_F(AutostartPlacesTest, FailuresThrow) {
    std::ofstream(root / "file") << "x";
    places.machine = {root / "file" / "autostart"};
    places.user = root / "file" / "config" / "autostart";
    EXPECT_THROW(enableAutostart(places, program), IoError);
    // An AutostartPlaces with no folders at all also throws.
    EXPECT_THROW(enableAutostart(AutostartPlaces{}, program), IoError);
    // Unreachable folders make autostartEnabled report false rather than throw.
    EXPECT_FALSE(autostartEnabled(places, program));
}

/// Runs `work` as an ordinary user: in a child process that gives up root where the test runs as root. Returns what
/// `work` returned, or -1 when it could not run.
int asOrdinaryUser(const std::function<int()>& work) {
    // Without root, the work runs in this process.
    if (::geteuid() != 0)
        return work();
    const pid_t child = ::fork();
    if (child == 0) {
        // Supplementary groups, then the gid, are dropped while still root; once setuid succeeds,
        // changing groups would no longer be permitted. Exit code 100 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        // 101 is returned when `work` throws. Exit statuses are truncated to 0–255, so `work`
        // should return small values.
        int result = 101;
        try {
            result = work();
        } catch (...) {
        }
        ::_exit(result);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait, and a child that did not exit normally.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An ordinary user cannot remove the machine-wide entry: unchecking hides it for that user alone, and checking again
// writes the user's own entry in place of the hiding one.
TEST_F(AutostartPlacesTest, AnOrdinaryUserHidesAMachineWideEntryItCannotRemove) {
    registerAutostart(places.machine[0], program);
    fs::create_directories(places.user);
    // The ordinary user may pass through root and read the first machine-wide folder, but may not
    // write there. The user folder and its parent are open to everyone.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(places.machine[0], fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Others may pass through the xdg1 folder but cannot list it.
    fs::permissions(places.machine[0].parent_path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(places.user.parent_path(), fs::perms::all);
    fs::permissions(places.user, fs::perms::all);
    if (::geteuid() != 0)
        fs::permissions(places.machine[0], fs::perms::owner_read | fs::perms::owner_exec);

    // The lambda returns 0 only when autostart now reads as disabled; -1, 100 and 101 also fail
    // the comparison.
    EXPECT_EQ(asOrdinaryUser([&] {
                  disableAutostart(places, program);
                  return autostartEnabled(places, program) ? 1 : 0;
              }),
              0);
    EXPECT_TRUE(fs::exists(places.machine[0] / "corvessa.desktop"));
    EXPECT_NE(entryIn(places.user).find("\nHidden=true\n"), std::string::npos);
    expectValid(places.user / "corvessa.desktop");

    EXPECT_EQ(asOrdinaryUser([&] {
                  return enableAutostart(places, program) == AutostartScope::ThisUser &&
                                 autostartEnabled(places, program)
                             ? 0
                             : 1;
              }),
              0);
    // Enabling again replaces the hiding entry with a full one, so "Hidden" appears nowhere in the
    // user's entry.
    EXPECT_EQ(entryIn(places.user).find("Hidden"), std::string::npos);
    // Restores owner write so that QTemporaryDir can delete the tree.
    fs::permissions(places.machine[0], fs::perms::owner_all);
}

} // namespace
} // namespace corvessa
