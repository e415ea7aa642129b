#include "engine/RetentionPurge.h"

#include "core/BackupLog.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Gbk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace corvessa {

namespace {

/// The stamp in local time, carrying the zone's offset at that moment.
QDateTime localDateTime(const struct statx_timestamp& stamp) {
    return localDateTimeAt(qint64(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1000000);
}

/// The stamp of the entry at `path` (relative to `dirFd`), the link itself for a symbolic link.
std::optional<QDateTime> statxStamp(int dirFd, const char* path, StampKind kind) {
    struct statx info {};
    if (::statx(dirFd, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME | STATX_MTIME | STATX_ATIME, &info) !=
        0) {
        return std::nullopt;
    }
    switch (kind) {
    case StampKind::Creation:
        // Many file systems keep no birth time, or report 0 for files that came from elsewhere; such a file is
        // judged by its last write, never taken for one created at the epoch.
        if ((info.stx_mask & STATX_BTIME) && info.stx_btime.tv_sec != 0) {
            return localDateTime(info.stx_btime);
        }
        return localDateTime(info.stx_mtime);
    case StampKind::LastWrite:
        return localDateTime(info.stx_mtime);
    case StampKind::LastAccess:
        return localDateTime(info.stx_atime);
    }
    return std::nullopt;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

/// The names the walk looks at: "*.bak", with ASCII letters in any case.
bool matchesBackupPattern(std::string_view name) {
    if (name.size() < 4) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && asciiLower(tail[1]) == 'b' && asciiLower(tail[2]) == 'a' && asciiLower(tail[3]) == 'k';
}

/// A date-time as the program's date-time values hold it: a local date and time of day with no time zone, as the
/// two-second DOS form gives them. Two of them compare by their fields alone, without consulting the zone rules.
struct LocalDateTime {
    QDate date;
    QTime time;

    bool operator<(const LocalDateTime& other) const {
        return date != other.date ? date < other.date : time < other.time;
    }
};

/// The stamp in the DOS form, or day zero when there is none.
LocalDateTime dosDateTime(const std::optional<QDateTime>& stamp) {
    if (!stamp) {
        const QDateTime zero = dayZero();
        return {zero.date(), zero.time()};
    }
    const QDate date = stamp->date();
    const QTime time = stamp->time();
    // The DOS form holds the years 1980 to 2107; a stamp outside them is compared as it stands.
    if (date.year() < 1980 || date.year() > 2107) {
        return {date, time};
    }
    return {date, QTime(time.hour(), time.minute(), time.second() & ~1)};
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

/// Opens a directory for reading, relative to `dirFd`; empty when it cannot be opened (which the walk passes over).
DirHandle openDirectory(int dirFd, const char* name, int flags) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) {
        return nullptr;
    }
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
    }
    return dir;
}

/// A directory the walk enters: a real directory, never a symbolic link, not hidden, and not a mount point (which,
/// like a junction, leads elsewhere). Every other entry, a hidden directory included, is handled as a file (whose
/// deletion fails when it is a directory).
bool isEnteredDirectory(int dirFd, const dirent& entry) {
    if (entry.d_name[0] == '.' || (entry.d_type != DT_UNKNOWN && entry.d_type != DT_DIR)) {
        return false;
    }
    struct statx info {};
    return ::statx(dirFd, entry.d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) == 0 &&
           S_ISDIR(info.stx_mode) && !(info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

/// The cut-off, read from its text with the formats in force when an entry is judged. Reading is a pure function of
/// the text and the formats, so the value is kept until the formats change (handlers run during the yield may
/// re-read the user's locale).
class Cutoff {
public:
    explicit Cutoff(std::string_view text) : text_(text) {}
    const LocalDateTime& value(const LocaleFormats& formats) {
        if (!formats_ || *formats_ != formats) {
            const QDateTime parsed = parseDateTimeText(formats, text_);
            value_ = {parsed.date(), parsed.time()};
            formats_ = formats;
        }
        return value_;
    }

private:
    std::string_view text_;
    std::optional<LocaleFormats> formats_;
    LocalDateTime value_;
};

/// Hashes strings and string views alike, so sets of names are looked up without a copy.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

/// The planned databases, by their names with ASCII letters folded to lower case: SQL Server compares database
/// names in any case under its default collation, and a file whose name differs from the plan in case alone is
/// still taken for that database's, which keeps more rather than less. Names that fold alike share an owner.
class PlannedDatabases {
public:
    /// The planned names that fold to one name.
    using Owner = std::vector<std::string>;

    explicit PlannedDatabases(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            Owner& owner = owners_[folded(name)];
            if (std::find(owner.begin(), owner.end(), name) == owner.end()) {
                owner.push_back(name);
            }
        }
    }

    bool empty() const { return owners_.empty(); }

    /// The owner of the backup file `fileName`: the longest planned name N such that the file name is N, "_" and a
    /// rest ending in ".bak"; nullptr when there is none. `length` receives the length of N.
    const Owner* owner(std::string_view fileName, size_t& length) const {
        for (size_t underscore = fileName.rfind('_'); underscore != std::string_view::npos && underscore > 0;
             underscore = fileName.rfind('_', underscore - 1)) {
            if (!matchesBackupPattern(fileName.substr(underscore + 1))) {
                continue;
            }
            const auto found = owners_.find(folded(fileName.substr(0, underscore)));
            if (found != owners_.end()) {
                length = underscore;
                return &found->second;
            }
        }
        return nullptr;
    }

private:
    static std::string folded(std::string_view name) {
        std::string out(name);
        std::transform(out.begin(), out.end(), out.begin(), asciiLower);
        return out;
    }

    std::unordered_map<std::string, Owner> owners_;
};

/// A backup file of a planned database in the target directory.
struct OwnedFile {
    std::string name;
    QDateTime created;
    const PlannedDatabases::Owner* owner;
    const std::string* exactName; ///< the planned name the file begins with byte for byte, if any
    bool succeeded = false;       ///< a success line of the log names it
};

/// The file name that a success line records ("<date-time> 数据库（<database>）备份成功，文件保存在：<path>"): the
/// last part of its path; nothing for any other line.
std::optional<std::string_view> succeededFileName(std::string_view line) {
    static constexpr std::string_view Database = " 数据库（";
    static constexpr std::string_view Succeeded = "）备份成功，文件保存在：";
    const size_t database = line.find(Database);
    if (database == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t succeeded = line.find(Succeeded, database + Database.size());
    if (succeeded == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view path = line.substr(succeeded + Succeeded.size());
    return path.substr(path.rfind('/') + 1);
}

/// Marks the files that a success line of the log names. Most lines end in no such name, so each line is matched
/// in its stored bytes first: what follows its last "/" (a byte that never belongs to a GBK double-byte character)
/// against the stored forms of the names. Only the lines that pass are decoded and read as success lines.
void markSucceeded(std::vector<OwnedFile>& files, const BackupLog& log) {
    std::unordered_map<std::string, std::vector<OwnedFile*>, NameHash, std::equal_to<>> byStoredName;
    for (OwnedFile& file : files) {
        byStoredName[utf8ToGbkReplacing(file.name)].push_back(&file);
    }
    log.forEachStoredLine([&](std::string_view stored) {
        const size_t slash = stored.rfind('/');
        if (slash == std::string_view::npos) {
            return;
        }
        const auto found = byStoredName.find(stored.substr(slash + 1));
        if (found == byStoredName.end()) {
            return;
        }
        const std::string line = gbkToUtf8Lenient(stored);
        if (const auto name = succeededFileName(line)) {
            for (OwnedFile* file : found->second) {
                file->succeeded = file->succeeded || file->name == *name;
            }
        }
    });
}

/// Adds to `kept` the newest of an owner's `files` that may stand for its planned name `name`, preferring those the
/// log names as backed up; all of them when their stamps are equal.
void keepNewest(const std::vector<const OwnedFile*>& files, const std::string& name, NameSet& kept) {
    // A file that begins with another planned name of the same owner byte for byte is that database's.
    std::vector<const OwnedFile*> own;
    for (const OwnedFile* file : files) {
        if (!file->exactName || *file->exactName == name) {
            own.push_back(file);
        }
    }
    const bool anySucceeded = std::any_of(own.begin(), own.end(), [](const OwnedFile* f) { return f->succeeded; });
    std::optional<QDateTime> newest;
    for (const OwnedFile* file : own) {
        if (file->succeeded == anySucceeded && (!newest || *newest < file->created)) {
            newest = file->created;
        }
    }
    for (const OwnedFile* file : own) {
        if (file->succeeded == anySucceeded && file->created == newest) {
            kept.insert(file->name);
        }
    }
}

/// Whether the entry is a regular file (not a link, a folder or anything else).
bool isRegularFile(int dirFd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_REG;
    }
    struct statx info {};
    return ::statx(dirFd, entry.d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) == 0 &&
           S_ISREG(info.stx_mode);
}

/// The names of the files in the target directory that are kept however old: the last backup of each planned
/// database. Reads the directory through `dir` and leaves it rewound. The log is read only when a file of a planned
/// database is older than the cut-off: otherwise none of them is deleted anyway.
NameSet lastBackups(DIR* dir, const std::string& prefix, Cutoff& cutoffs, const PurgeContext& context) {
    const PlannedDatabases planned(context.databases);
    if (planned.empty()) {
        return {};
    }
    const int dirFd = ::dirfd(dir);
    std::vector<OwnedFile> files;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        size_t length = 0;
        const PlannedDatabases::Owner* owner = planned.owner(name, length);
        if (!owner || !isRegularFile(dirFd, *entry)) {
            continue;
        }
        const auto created = context.stamps.stampAt(dirFd, entry->d_name, prefix + entry->d_name, StampKind::Creation);
        if (!created) {
            continue;
        }
        const auto exact = std::find(owner->begin(), owner->end(), name.substr(0, length));
        files.push_back({std::string(name), *created, owner, exact == owner->end() ? nullptr : &*exact});
    }
    ::rewinddir(dir);
    if (std::none_of(files.begin(), files.end(), [&](const OwnedFile& file) {
            return dosDateTime(file.created) < cutoffs.value(context.formats);
        })) {
        return {};
    }
    markSucceeded(files, context.log);

    std::unordered_map<const PlannedDatabases::Owner*, std::vector<const OwnedFile*>> byOwner;
    for (const OwnedFile& file : files) {
        byOwner[file.owner].push_back(&file);
    }
    NameSet kept;
    for (const auto& [owner, owned] : byOwner) {
        for (const std::string& name : *owner) {
            keepNewest(owned, name, kept);
        }
    }
    return kept;
}

/// Purges the directory open as `dir` and the folders below it; `kept` names the entries of this directory itself
/// that stay whatever their age.
void walk(DirHandle dir, const std::string& directory, Cutoff& cutoffs, const PurgeContext& context,
          const NameSet& kept) {
    const int dirFd = ::dirfd(dir.get());
    const std::string prefix = directory.ends_with('/') ? directory : directory + '/';
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !matchesBackupPattern(name) || kept.contains(name)) {
            continue;
        }
        const std::string path = prefix + entry->d_name;
        if (isEnteredDirectory(dirFd, *entry)) {
            if (DirHandle sub = openDirectory(dirFd, entry->d_name, O_NOFOLLOW)) {
                walk(std::move(sub), path, cutoffs, context, {});
            }
            continue;
        }
        const LocalDateTime created =
            dosDateTime(context.stamps.stampAt(dirFd, entry->d_name, path, StampKind::Creation));
        const LocalDateTime cutoff = cutoffs.value(context.formats);
        if (!(created < cutoff)) {
            continue;
        }
        if (context.yield) {
            context.yield();
        }
        // Whatever ran during the yield may have put a new file in this place; it is judged again, so a
        // backup written meanwhile under the same name is never taken for the old one.
        if (!(dosDateTime(context.stamps.stampAt(dirFd, entry->d_name, path, StampKind::Creation)) < cutoff)) {
            continue;
        }
        // unlinkat refuses directories, and removes a symbolic link itself, never its target.
        if (::unlinkat(dirFd, entry->d_name, 0) != 0) {
            continue;
        }
        context.log.AppendLogLine(LogLine::filePurged(dateTimeText(context.formats, context.clock.now()), name));
    }
}

} // namespace

std::optional<QDateTime> FileSystemStamps::stamp(const std::filesystem::path& path, StampKind kind) const {
    return statxStamp(AT_FDCWD, path.c_str(), kind);
}

std::optional<QDateTime> FileSystemStamps::stampAt(int dirFd, const char* name, const std::string&,
                                                   StampKind kind) const {
    return statxStamp(dirFd, name, kind);
}

QDateTime dayZero() {
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime);
}

QDateTime GetFileDateTime(const std::filesystem::path& path, StampKind kind, const StampSource& stamps) {
    const LocalDateTime stamp = dosDateTime(stamps.stamp(path, kind));
    return QDateTime(stamp.date, stamp.time, Qt::LocalTime);
}

std::string purgeCutoffText(const LocaleFormats& formats, const QDateTime& now, std::int32_t days) {
    return dateTimeText(formats, now.addDays(-qint64(days)));
}

bool purgeWanted(std::int32_t days, std::string_view directory) {
    return days > 0 && !directory.empty();
}

void PurgeOldBackups(const std::filesystem::path& directory, std::string_view cutoffText, const PurgeContext& context) {
    // The target itself may be a link the operator chose; below it, no link is followed.
    if (DirHandle dir = openDirectory(AT_FDCWD, directory.c_str(), 0)) {
        Cutoff cutoffs(cutoffText);
        std::string path = directory.string();
        const NameSet kept = lastBackups(dir.get(), path.ends_with('/') ? path : path + '/', cutoffs, context);
        walk(std::move(dir), path, cutoffs, context, kept);
    }
}

} // namespace corvessa
