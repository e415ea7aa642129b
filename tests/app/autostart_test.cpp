#include "core/Errors.h"
#include "shell/Autostart.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> entriesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string quotedForShell(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// Runs a shell command line and returns its standard output.
std::string run(const std::string& command, int* status = nullptr) {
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
        const std::string report = run("desktop-file-validate " + quotedForShell(entry.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << report;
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
    ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const fs::path executable = root / folder / "corvessa";
        fs::create_directories(executable.parent_path());
        std::ofstream(executable) << "#!/bin/sh\nprintf '%s' \"$0\" > " << quotedForShell(report.string()) << "\n";
        fs::permissions(executable, fs::perms::owner_all);

        registerAutostart(list, executable);
        // The started program inherits gio's output, so that goes to a file rather than back through a pipe.
        const fs::path log = root / "gio.log";
        const int status = std::system(("env -i PATH=/usr/bin:/bin gio launch " +
                                        quotedForShell((list / "corvessa.desktop").string()) + " >" +
                                        quotedForShell(log.string()) + " 2>&1 </dev/null")
                                           .c_str());
        ASSERT_EQ(status, 0) << readFile(log);
        EXPECT_EQ(run("timeout 10 cat " + quotedForShell(report.string())), executable.string());
    }
}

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
    std::ofstream(root / "file") << "x";
    EXPECT_THROW(registerAutostart(root / "file" / "autostart", "/opt/corvessa/corvessa"), IoError);
    EXPECT_THROW(registerAutostart(root / "missing", "/opt/corvessa/corvessa"), IoError);

    fs::create_directories(list / "corvessa.desktop" / "occupied");
    EXPECT_THROW(registerAutostart(list, "/opt/corvessa/corvessa"), IoError);
    EXPECT_EQ(entriesIn(list), std::vector<std::string>{"corvessa.desktop"});
    EXPECT_TRUE(fs::is_directory(list / "corvessa.desktop"));
}

TEST(AutostartDirectory, MachineWideListUnlessOverridden) {
    const char* saved = std::getenv("CORVESSA_AUTOSTART_DIR");
    const std::string restore = saved ? saved : "";
    unsetenv("CORVESSA_AUTOSTART_DIR");
    EXPECT_EQ(autostartDirectory(), fs::path("/etc/xdg/autostart"));
    setenv("CORVESSA_AUTOSTART_DIR", "", 1);
    EXPECT_EQ(autostartDirectory(), fs::path("/etc/xdg/autostart"));
    setenv("CORVESSA_AUTOSTART_DIR", "/tmp/list", 1);
    EXPECT_EQ(autostartDirectory(), fs::path("/tmp/list"));
    if (saved)
        setenv("CORVESSA_AUTOSTART_DIR", restore.c_str(), 1);
    else
        unsetenv("CORVESSA_AUTOSTART_DIR");
}

} // namespace
} // namespace corvessa
