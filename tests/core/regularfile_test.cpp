// The settings file and the log must be regular files: anything else at their paths is refused at once. Every
// operation here would block for good on a FIFO if it were opened as a file; the short ctest time limit of these
// tests turns such a hang into a failure.

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Errors.h"
#include "core/ProfileFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

/// What to put at a path instead of a regular file.
struct Intruder {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type type; ///< what must still stand there afterwards
};

void makeSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

const Intruder Intruders[] = {
    {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
    {"directory", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
    {"socket", makeSocket, fs::file_type::socket},
    {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, fs::file_type::character},
    {"link to a FIFO",
     [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
     },
     fs::file_type::fifo},
};

/// Runs `operation`, which must throw IoError with exactly `expected`.
void expectRefused(const std::function<void()>& operation, const std::string& expected) {
    try {
        operation();
        ADD_FAILURE() << "not refused; expected: " << expected;
    } catch (const IoError& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

class OnlyRegularFiles : public testing::Test {
protected:
    fs::path path(const char* name) const { return fs::path(dir.path().toStdString()) / name; }

    QTemporaryDir dir;
};

TEST_F(OnlyRegularFiles, SettingsFileOtherwiseIsRefusedAtOnce) {
    for (const Intruder& intruder : Intruders) {
        SCOPED_TRACE(intruder.name);
        const fs::path at = path(SettingsFileName);
        fs::remove_all(at);
        intruder.make(at);
        const std::string reason = ": it is not a regular file";
        ProfileFile file(at);
        expectRefused([&] { loadBackupSettings(file); }, "Unable to read " + at.string() + reason);
        expectRefused([&] { file.writeString("dbclient", "dbmode", "2"); },
                      "Unable to write to " + at.string() + reason);
        EXPECT_EQ(fs::status(at).type(), intruder.type) << "the write replaced what stood there";
    }
}

TEST_F(OnlyRegularFiles, LogOtherwiseIsRefusedAtOnce) {
    for (const Intruder& intruder : Intruders) {
        SCOPED_TRACE(intruder.name);
        const fs::path at = path(LogFileName);
        fs::remove_all(at);
        intruder.make(at);
        const std::string reason = " the backup log " + at.string() + ": it is not a regular file";
        const BackupLog log(at);
        testing::internal::CaptureStderr();
        expectRefused([&] { log.AppendLogLine("2024/3/7 1:45:03 line"); }, "Cannot open" + reason);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "corvessa: Cannot open" + reason + ". Line not logged: 2024/3/7 1:45:03 line\n");
        expectRefused([&] { log.readLines(); }, "Cannot read" + reason);
        expectRefused([&] { log.forEachStoredLine([](std::string_view) {}); }, "Cannot read" + reason);
        expectRefused([&] { log.clear(); }, "Cannot empty" + reason);
        EXPECT_EQ(fs::status(at).type(), intruder.type);
    }
}

} // namespace
} // namespace corvessa
