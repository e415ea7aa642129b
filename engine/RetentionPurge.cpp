#include "engine/RetentionPurge.h"

#include "core/BackupLog.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace corvessa {

namespace {

QDateTime localDateTime(const struct statx_timestamp& stamp) {
    return QDateTime::fromMSecsSinceEpoch(qint64(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1000000, Qt::LocalTime);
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

/// A directory the walk enters: a real directory, never a symbolic link, and not hidden. Every other entry, a
/// hidden directory included, is handled as a file (whose deletion fails when it is a directory).
bool isEnteredDirectory(int dirFd, const dirent& entry) {
    if (entry.d_name[0] == '.') {
        return false;
    }
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct statx info {};
    return ::statx(dirFd, entry.d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) == 0 && S_ISDIR(info.stx_mode);
}

void walk(DirHandle dir, const std::string& directory, std::string_view cutoffText, const PurgeContext& context) {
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
                walk(std::move(sub), path, cutoffText, context);
            }
            continue;
        }
        const QDateTime created = GetFileDateTime(path, StampKind::Creation, context.stamps);
        const QDateTime cutoff = parseDateTimeText(context.formats, cutoffText);
        if (created >= cutoff) {
            continue;
        }
        if (context.yield) {
            context.yield();
        }
        // Whatever ran during the yield may have put a new file in this place; it is judged again, so a
        // backup written meanwhile under the same name is never taken for the old one.
        if (GetFileDateTime(path, StampKind::Creation, context.stamps) >= cutoff) {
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
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME | STATX_MTIME | STATX_ATIME,
                &info) != 0) {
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

QDateTime dayZero() {
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime);
}

QDateTime GetFileDateTime(const std::filesystem::path& path, StampKind kind, const StampSource& stamps) {
    const std::optional<QDateTime> stamp = stamps.stamp(path, kind);
    if (!stamp) {
        return dayZero();
    }
    // The two-second DOS form holds the years 1980 to 2107; a stamp outside them is compared as it stands.
    const int year = stamp->date().year();
    if (year < 1980 || year > 2107) {
        return *stamp;
    }
    const QTime time = stamp->time();
    return stamp->addMSecs(-(time.msec() + (time.second() % 2) * 1000));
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
        walk(std::move(dir), directory.string(), cutoffText, context);
    }
}

} // namespace corvessa
