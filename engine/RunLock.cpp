/*
 * Takes the cross-process run lock and runs the backups only while holding it. tryTake opens or
 * creates the lock file and checks that it is a regular file. It then tries an exclusive flock
 * without waiting, and the returned RunLock owns the descriptor; closing it releases the lock.
 * runExclusively turns a busy or failing lock into a failure outcome and log line for each planned
 * database, in place of the run.
 */
#include "engine/RunLock.h"

#include "core/Clock.h"
#include "core/Errors.h"
#include "core/SplitText.h"
#include "engine/BackupRun.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvessa {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw IoError(std::string(what) + " the run lock " + path.string() + ": " + std::strerror(error));
}

} // namespace

std::filesystem::path runLockPath(const std::filesystem::path& settingsFile) {
    return settingsFile.parent_path() / RunLockFileName;
}

std::optional<RunLock> RunLock::tryTake(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO put in its place must not hang the run; O_NOFOLLOW: nor may a link lead the lock elsewhere.
    int fd;
    do
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail("Cannot open", path, errno);
    RunLock lock(fd); // closes the file on every way out
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail("Cannot read", path, errno);
    if (!S_ISREG(info.st_mode))
        throw IoError("Cannot use the run lock " + path.string() + ": it is not a regular file");
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // EWOULDBLOCK means another open file holds the lock, so the caller learns the run is
        // busy; any other error throws.
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        fail("Cannot lock", path, errno);
    }
    return lock;
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Swapping hands this object's old descriptor to `other`, whose destructor closes it, so the old
// lock is released rather than leaked.
RunLock& RunLock::operator=(RunLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

RunLock::~RunLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the flock
}

RunResult runExclusively(const std::filesystem::path& lockPath, const BackupRunContext& context) {
    std::optional<RunLock> lock;
    std::string reason = RunLockBusyReason;
    try {
        lock = RunLock::tryTake(lockPath);
    } catch (const IoError& error) {
        // Only IoError is caught; its text replaces the busy reason, so each refused database's
        // line tells why the lock could not be had.
        reason = error.what();
    }
    if (lock)
        return runBackups(context);

    RunResult refused;
    for (const std::string& database : SplitText(context.settings.dblist, ",")) {
        DatabaseOutcome& outcome = refused.outcomes.emplace_back();
        outcome.database = database;
        outcome.reason = reason;
        // The path is built from the current time for each database, as a run would name it, so
        // the refused outcome points at the expected file.
        outcome.filePath = backupFilePath(context.settings.dbdirectory, database,
                                          backupFileStamp(context.kind, context.formats, context.clock.now()));
        writeOutcomeLine(context, outcome);
    }
    return refused;
}

} // namespace corvessa
