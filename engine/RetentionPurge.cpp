#include "engine/RetentionPurge.h"

#include "core/BackupLog.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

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

/// The names the walk looks at: "*.bak", with ASCII letters in any case.
bool matchesBackupPattern(std::string_view name) {
    if (name.size() < 4) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - 4);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return tail[0] == '.' && lower(tail[1]) == 'b' && lower(tail[2]) == 'a' && lower(tail[3]) == 'k';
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

void walk(DirHandle dir, const std::string& directory, Cutoff& cutoffs, const PurgeContext& context) {
    const int dirFd = ::dirfd(dir.get());
    const std::string prefix = directory.ends_with('/') ? directory : directory + '/';
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !matchesBackupPattern(name)) {
            continue;
        }
        const std::string path = prefix + entry->d_name;
        if (isEnteredDirectory(dirFd, *entry)) {
            if (DirHandle sub = openDirectory(dirFd, entry->d_name, O_NOFOLLOW)) {
                walk(std::move(sub), path, cutoffs, context);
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
        walk(std::move(dir), directory.string(), cutoffs, context);
    }
}

} // namespace corvessa
