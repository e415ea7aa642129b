#pragma once

#include <QDateTime>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

class BackupLog;
class Clock;
struct LocaleFormats;

/// The stamps GetFileDateTime can read.
enum class StampKind { Creation = 0, LastWrite = 1, LastAccess = 2 };

/// Where file stamps come from. The program reads the file system; tests set stamps they cannot set on disk.
class StampSource {
public:
    virtual ~StampSource() = default;
    /// The stamp as a local date-time, or nothing when the entry has vanished or cannot be read.
    /// Creation is the birth time, or the modification time when the file system has no birth time for the file.
    virtual std::optional<QDateTime> stamp(const std::filesystem::path& path, StampKind kind) const = 0;
    /// The same stamp, for the entry `name` of the directory open as `dirFd` that the purge is reading; `path` is
    /// the entry's full path. A source that reads the disk looks the name up in that directory, which spares the
    /// lookup of the whole path and reads the very entry the purge would delete.
    virtual std::optional<QDateTime> stampAt(int dirFd, const char* name, const std::string& path,
                                             StampKind kind) const {
        (void)dirFd;
        (void)name;
        return stamp(path, kind);
    }
};

/// Reads stamps with statx, without following symbolic links.
class FileSystemStamps final : public StampSource {
public:
    std::optional<QDateTime> stamp(const std::filesystem::path& path, StampKind kind) const override;
    std::optional<QDateTime> stampAt(int dirFd, const char* name, const std::string& path,
                                     StampKind kind) const override;
};

/// The day zero of the program's date-times (1899-12-30 00:00), given for an entry whose stamp cannot be read.
QDateTime dayZero();

/// The stamp of the file, truncated to even seconds as the two-second DOS form holds it, or dayZero() when the
/// entry cannot be read.
QDateTime GetFileDateTime(const std::filesystem::path& path, StampKind kind, const StampSource& stamps);

/// The cut-off text: now less `days` whole days (time of day kept), as a date-time text.
std::string purgeCutoffText(const LocaleFormats& formats, const QDateTime& now, std::int32_t days);

/// Whether the purge runs at this start: only with a retention of at least one day and a target directory.
bool purgeWanted(std::int32_t days, std::string_view directory);

/// What the purge works with.
struct PurgeContext {
    const LocaleFormats& formats;
    const BackupLog& log;
    const Clock& clock;
    const StampSource& stamps;
    std::vector<std::string> databases; ///< the databases of the saved plan, whose last backups are kept
    std::function<void()> yield;        ///< lets pending events run once before each deletion
};

/// Deletes the ".bak" entries (matched case-insensitively) below `directory` created before the cut-off, and logs
/// each deletion. Enters real sub-directories whose names match "*.bak" and are not hidden; never follows a
/// symbolic link nor enters a mount point. Before each deletion it lets pending events run once and reads the stamp
/// again, so a file written under the same name meanwhile is kept. A deletion that fails is passed over without a line.
/// Errors of the log or of parsing the cut-off end the whole purge; files already deleted stay deleted.
///
/// However old, the last backup of each planned database in `directory` itself is kept, so a streak of failed days
/// never costs a database its last backup. A regular file named "<database>_<rest>.bak" belongs to the planned
/// database with the longest such name, ASCII letters compared in any case as for ".bak" (planned names that differ
/// only in case each keep their own files). Of a database's files, the newest by creation stamp that a success line
/// of the log names (by the last part of the path it records) is kept; when the log names none of them, the newest of
/// them (equal stamps keep all). So a file left half-written by a failed backup never displaces a good one. The log
/// is read a block at a time, before any deletion and only when a file of a planned database there is older than the
/// cut-off; a log that cannot be read ends the purge.
void PurgeOldBackups(const std::filesystem::path& directory, std::string_view cutoffText, const PurgeContext& context);

} // namespace corvessa
