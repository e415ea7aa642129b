#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvessa {

struct BackupRunContext;
struct RunResult;

/// Name of the run lock, which lies beside the settings file.
inline constexpr const char* RunLockFileName = "AutoOrmitane.lock";

/// The reason logged for every database of a run that found another run going: "another backup is running".
inline constexpr const char* RunLockBusyReason = "另一备份正在进行";

/// The run lock that belongs to a settings file: RunLockFileName in the same folder.
std::filesystem::path runLockPath(const std::filesystem::path& settingsFile);

/// One backup run at a time, across processes: an exclusive flock on the lock file, held while the object lives
/// and released when it is destroyed (or when its process ends, however it ends). Two runs at once would collide on
/// the server (3023, or 3201 on the same file) and interleave the log. A flock belongs to one open file, so two
/// runs of one process exclude each other as well. The file is never deleted: a run that deleted it could let a
/// third run lock a new file of the same name while the second still holds the old one.
class RunLock {
public:
    /// Takes the lock without waiting; nothing when another run holds it. Creates the file (mode 0600) when
    /// missing. Throws IoError when it cannot be opened, is not a regular file, or cannot be locked.
    static std::optional<RunLock> tryTake(const std::filesystem::path& path);

    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    ~RunLock();

private:
    explicit RunLock(int fd) : fd_(fd) {}
    int fd_;
};

/// runBackups(context) while holding the run lock at `lockPath`, so that the scheduled run, a run now and
/// --backup-now never overlap. When another run holds the lock, or the lock cannot be had, nothing reaches the
/// server: every planned database gets its failure line with the reason (RunLockBusyReason, or the lock's own
/// error) and an outcome that says so. Like runBackups, nothing escapes.
RunResult runExclusively(const std::filesystem::path& lockPath, const BackupRunContext& context);

} // namespace corvessa
