#include "core/BackupLog.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Errors.h"
#include "engine/BackupRun.h"
#include "engine/RetentionPurge.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

QDateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::LocalTime);
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

/// Stamps set by the test for the paths it names; any other path is read from the disk. A named entry that no
/// longer exists has no stamp, as on the disk.
class MapStamps final : public StampSource {
public:
    std::map<fs::path, QDateTime> stamps;

    std::optional<QDateTime> stamp(const fs::path& path, StampKind kind) const override {
        const auto found = stamps.find(path);
        if (found == stamps.end()) {
            return disk_.stamp(path, kind);
        }
        return present(path) ? std::optional(found->second) : std::nullopt;
    }

private:
    FileSystemStamps disk_;
};

/// A birth time read straight from the disk, when the file system keeps one.
std::optional<struct statx_timestamp> birthTime(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
        !(info.stx_mask & STATX_BTIME)) {
        return std::nullopt;
    }
    return info.stx_btime;
}

/// Puts the process in another time zone for the life of the object, so local fields differ from UTC ones. A POSIX
/// rule needs no zone files.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

/// Mounts a folder at another place for the life of the object, where the user's rights allow it.
class BindMount {
public:
    BindMount(const fs::path& source, const fs::path& target)
        : target_(target), mounted_(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {}
    ~BindMount() {
        if (mounted_) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }

private:
    fs::path target_;
    bool mounted_;
};

/// Sets or clears the immutable flag (chattr +i); false where the file system or the user's rights refuse it.
bool setImmutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

class PurgeTest : public ::testing::Test {
protected:
    PurgeTest() {
        formats.dateSeparator = "-";
        formats.shortDatePattern = "yyyy/m/d";
        fs::create_directories(root);
    }

    /// Creates a file below the target (with its folders) and, when given, sets the stamp the purge will see.
    fs::path file(const fs::path& relative, std::optional<QDateTime> created = std::nullopt) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "backup";
        if (created) {
            stamps.stamps[path] = *created;
        }
        return path;
    }

    PurgeContext context(const StampSource& source) {
        return {formats, log, clock, source, planned, [this] {
                    ++yields;
                    if (onYield) {
                        onYield();
                    }
                }};
    }

    void purge(const StampSource& source, std::int32_t days = 7) {
        PurgeOldBackups(root, purgeCutoffText(formats, clock.now(), days), context(source));
    }
    void purge() { purge(stamps); }

    std::string purgedLine(std::string_view name) const {
        return LogLine::filePurged(dateTimeText(formats, clock.now()), name);
    }

    /// The log lines, sorted: deletions follow the directory order, which the file system decides.
    std::vector<std::string> sortedLines() const {
        auto lines = log.readLines();
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    std::vector<std::string> sortedPurgedLines(const std::vector<std::string>& names) const {
        std::vector<std::string> lines;
        for (const auto& name : names) {
            lines.push_back(purgedLine(name));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    QTemporaryDir temp;
    fs::path base = temp.path().toStdString();
    fs::path root = base / "target";
    BackupLog log{base / LogFileName};
    LocaleFormats formats;
    FixedClock clock{at(2024, 1, 15, 10, 30)};
    MapStamps stamps;
    std::vector<std::string> planned;
    int yields = 0;
    std::function<void()> onYield;
};

TEST_F(PurgeTest, KeepsEntriesNotOlderThanTheCutoffInTheTwoSecondForm) {
    // The clock's milliseconds are lost in the cut-off text: the cut-off is 2024-1-8 10:30:00 exactly.
    clock.set(at(2024, 1, 15, 10, 30, 0, 800));
    const QDateTime cutoff = at(2024, 1, 8, 10, 30);
    ASSERT_EQ(purgeCutoffText(formats, clock.now(), 7), "2024-1-8 10:30:00");
    struct Case {
        const char* name;
        QDateTime created;
        bool deleted;
    };
    const Case cases[] = {
        {"equal.bak", cutoff, false},
        {"equal_in_two_second_form.bak", cutoff.addMSecs(1999), false},
        {"half_a_second_older.bak", cutoff.addMSecs(-500), true},
        {"two_seconds_older.bak", cutoff.addSecs(-2), true},
        {"eight_days_ago.bak", at(2024, 1, 7, 10, 30), true},
        {"six_days_ago.bak", at(2024, 1, 9, 10, 30), false},
        {"seven_days_ago_at_1031.bak", at(2024, 1, 8, 10, 31), false},
        {"before_1980.bak", at(1979, 12, 31, 23, 59, 59), true},
        {"after_2107.bak", at(2108, 1, 1), false},
    };
    std::vector<std::string> deleted;
    for (const auto& c : cases) {
        file(c.name, c.created);
        if (c.deleted) {
            deleted.push_back(c.name);
        }
    }

    purge();

    for (const auto& c : cases) {
        EXPECT_EQ(present(root / c.name), !c.deleted) << c.name;
    }
    EXPECT_EQ(sortedLines(), sortedPurgedLines(deleted));
    EXPECT_EQ(yields, int(deleted.size()));
}

TEST_F(PurgeTest, StampsAreReadInTheTwoSecondFormWithinItsYears) {
    struct Case {
        QDateTime stamp;
        QDateTime read;
    };
    const Case cases[] = {
        {at(2024, 1, 8, 10, 30, 1, 999), at(2024, 1, 8, 10, 30, 0)},
        {at(2024, 1, 8, 10, 30, 2, 500), at(2024, 1, 8, 10, 30, 2)},
        {at(1980, 1, 1, 0, 0, 1, 1), at(1980, 1, 1)},
        {at(1979, 12, 31, 23, 59, 59, 500), at(1979, 12, 31, 23, 59, 59, 500)},
        {at(2108, 1, 1, 0, 0, 1, 500), at(2108, 1, 1, 0, 0, 1, 500)},
    };
    for (const auto& c : cases) {
        stamps.stamps[file("f.bak")] = c.stamp;
        EXPECT_EQ(GetFileDateTime(root / "f.bak", StampKind::Creation, stamps), c.read)
            << c.stamp.toString(Qt::ISODateWithMs).toStdString();
    }
}

TEST_F(PurgeTest, WalksOnlyRealUnhiddenFoldersNamedLikeBackups) {
    struct Case {
        const char* path;
        bool deleted;
    };
    const Case cases[] = {
        {"sales_2024-1-5.bak", true},
        {"old.bak/sales_2024-1-5.bak", true},
        {"old/sales_2024-1-5.bak", false},
        {"deep.bak/inner.bak/a.bak", true},
        {"deep.bak/inner/a.bak", false},
        {"UPPER.BAK", true},
        {"Mixed.Bak", true},
        {".hidden.bak", true},
        {".bak", true},
        {"notes.txt", false},
        {"x.bak.txt", false},
        {"xbak", false},
        {".hidden_folder.bak/a.bak", false},
    };
    const QDateTime old = at(2020, 6, 1, 12);
    std::vector<std::string> deleted;
    for (const auto& c : cases) {
        file(c.path, old);
        if (c.deleted) {
            deleted.push_back(fs::path(c.path).filename().string());
        }
    }
    // Folders carry old stamps too: only the hidden one is looked at, as an entry whose deletion fails.
    for (const char* folder : {"old.bak", "deep.bak", "deep.bak/inner.bak", ".hidden_folder.bak"}) {
        stamps.stamps[root / folder] = old;
    }

    purge();

    for (const auto& c : cases) {
        EXPECT_EQ(present(root / c.path), !c.deleted) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(root / "deep.bak/inner.bak"));
    EXPECT_EQ(sortedLines(), sortedPurgedLines(deleted));
}

TEST_F(PurgeTest, EntriesThatCannotBeDeletedGiveNoLineAndTheWalkGoesOn) {
    const QDateTime old = at(2020, 6, 1, 12);
    for (const char* name : {"a.bak", "b.bak", "c.bak"}) {
        file(name, old);
    }
    // A hidden folder is handled as a file, and a folder, even an empty one, cannot be deleted as one.
    file(".folder.bak/inside.txt");
    fs::create_directory(root / ".empty.bak");
    stamps.stamps[root / ".folder.bak"] = old;
    stamps.stamps[root / ".empty.bak"] = old;
    // An immutable file, where the file system and the user's rights allow setting the flag.
    const fs::path locked = file("locked.bak", old);
    const bool immutable = setImmutable(locked, true);

    purge();

    setImmutable(locked, false);
    EXPECT_TRUE(present(root / ".folder.bak/inside.txt"));
    EXPECT_TRUE(present(root / ".empty.bak"));
    EXPECT_EQ(present(locked), immutable);
    std::vector<std::string> deleted = {"a.bak", "b.bak", "c.bak"};
    if (!immutable) {
        deleted.push_back("locked.bak");
    }
    EXPECT_EQ(sortedLines(), sortedPurgedLines(deleted));
    EXPECT_EQ(yields, 6);
}

TEST_F(PurgeTest, ALogThatCannotBeWrittenEndsTheWholePurgeAndKeepsWhatWasDeleted) {
    const std::vector<std::string> paths = {"a.bak", "b.bak", "sub.bak/c.bak", "sub.bak/d.bak",
                                            "sub.bak/deeper.bak/e.bak"};
    for (const auto& path : paths) {
        file(path, at(2020, 6, 1));
    }
    fs::create_directory(log.path()); // a folder where the log should be: it cannot be opened for writing

    EXPECT_THROW(purge(), IoError);

    const auto gone = std::count_if(paths.begin(), paths.end(), [&](auto& path) { return !present(root / path); });
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(yields, 1);
}

TEST_F(PurgeTest, ACutoffThatDoesNotParseEndsThePurgeBeforeAnyDeletion) {
    file("a.bak", at(2020, 6, 1));

    EXPECT_THROW(PurgeOldBackups(root, "not a date", context(stamps)), ConvertError);
    EXPECT_TRUE(present(root / "a.bak"));
    // A missing target is not an error: there is nothing to look at.
    EXPECT_NO_THROW(PurgeOldBackups(root / "missing", "not a date", context(stamps)));
    EXPECT_FALSE(present(log.path()));
}

TEST_F(PurgeTest, SymbolicLinksAreDeletedThemselvesAndNeitherLinksNorMountsAreFollowed) {
    const fs::path outside = base / "outside";
    fs::create_directories(outside / "folder.bak");
    std::ofstream(outside / "kept.bak") << "backup";
    std::ofstream(outside / "folder.bak" / "inner.bak") << "backup";
    fs::create_symlink(outside / "kept.bak", root / "file_link.bak");
    fs::create_directory_symlink(outside / "folder.bak", root / "folder_link.bak");
    fs::create_directory_symlink(outside, root / "outside_link.bak");
    fs::create_symlink(base / "nowhere", root / "dangling.bak");
    // A mount point leads elsewhere as a link does (where the user may mount; otherwise an empty folder).
    fs::create_directory(root / "mounted.bak");
    const BindMount mounted(outside, root / "mounted.bak");
    // Real stamps, and a clock a month ahead: everything on the disk is older than the cut-off.
    clock.set(QDateTime::currentDateTime().addDays(30));

    purge(FileSystemStamps());

    EXPECT_TRUE(present(outside / "kept.bak"));
    EXPECT_TRUE(present(outside / "folder.bak" / "inner.bak"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"mounted.bak"});
    EXPECT_EQ(sortedLines(),
              sortedPurgedLines({"file_link.bak", "folder_link.bak", "outside_link.bak", "dangling.bak"}));
}

TEST_F(PurgeTest, FileSystemStampsGiveTheBirthTimeOfTheEntryItself) {
    const ScopedTimeZone eightHoursEast("XST-8");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    const fs::path path = file("fresh.bak");
    const QDateTime after = QDateTime::currentDateTime().addSecs(2);
    const QDateTime written = at(2000, 1, 1, 12);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {written.toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    fs::create_symlink(path, root / "link.bak");
    const FileSystemStamps disk;

    const auto lastWrite = disk.stamp(path, StampKind::LastWrite);
    ASSERT_TRUE(lastWrite);
    EXPECT_EQ(*lastWrite, written);
    EXPECT_EQ(lastWrite->time(), QTime(12, 0)); // in local time, as the purge compares it
    const auto created = disk.stamp(path, StampKind::Creation);
    ASSERT_TRUE(created);
    if (birthTime(path)) {
        EXPECT_TRUE(*created >= before && *created <= after) << created->toString(Qt::ISODateWithMs).toStdString();
    } else {
        EXPECT_EQ(*created, written);
    }
    // The link's own stamp, not its target's.
    EXPECT_GT(*disk.stamp(root / "link.bak", StampKind::LastWrite), before);

    EXPECT_FALSE(disk.stamp(root / "missing.bak", StampKind::Creation));
    EXPECT_EQ(GetFileDateTime(root / "missing.bak", StampKind::Creation, disk), dayZero());
    EXPECT_EQ(dayZero(), at(1899, 12, 30));
}

TEST_F(PurgeTest, AFileWithoutABirthTimeIsJudgedByItsLastWriteNotAsDayZero) {
    // Files that came with a disk image report a birth time of 0. A hard link in the target shares such an inode
    // (the purge can only remove the link).
    fs::path copied;
    for (const char* candidate : {"/usr/bin/true", "/usr/bin/env", "/etc/hostname", "/etc/passwd"}) {
        const auto birth = birthTime(candidate);
        std::error_code error;
        if (birth && birth->tv_sec == 0 && fs::is_regular_file(candidate) &&
            (fs::create_hard_link(candidate, root / "copied_in.bak", error), !error)) {
            copied = root / "copied_in.bak";
            break;
        }
    }
    if (copied.empty()) {
        GTEST_SKIP() << "no file with a birth time of 0 on the target's file system";
    }
    const FileSystemStamps disk;
    const QDateTime written = *disk.stamp(copied, StampKind::LastWrite);
    EXPECT_EQ(disk.stamp(copied, StampKind::Creation), written);

    clock.set(written.addDays(1));
    purge(disk);

    EXPECT_TRUE(present(copied));
    EXPECT_FALSE(present(log.path()));
}

TEST_F(PurgeTest, WorkDoneDuringTheYieldNeitherLosesLinesNorYoungFiles) {
    const QDateTime old = at(2020, 6, 1);
    const std::vector<std::string> oldFiles = {"o1.bak",         "o2.bak",         "o3.bak",        "o4.bak",
                                               "sub.bak/o5.bak", "sub.bak/o6.bak", "sub.bak/o7.bak"};
    for (const auto& path : oldFiles) {
        file(path, old);
    }
    file("victim.bak", old);
    file("sub.bak/victim.bak", old);
    file("young.bak", at(2024, 1, 14));
    // Like a backup run from the minute timer: a log line and new files (stamped now on the disk); the first
    // time, the entries not yet visited also disappear.
    onYield = [&] {
        log.AppendLogLine("backup line " + std::to_string(yields));
        file("new_" + std::to_string(yields) + ".bak");
        file("sub.bak/new_" + std::to_string(yields) + ".bak");
        if (yields == 1) {
            fs::remove(root / "victim.bak");
            fs::remove(root / "sub.bak/victim.bak");
        }
    };

    purge();

    std::vector<std::string> names;
    for (const auto& path : oldFiles) {
        EXPECT_FALSE(present(root / path)) << path;
        names.push_back(fs::path(path).filename().string());
    }
    EXPECT_FALSE(present(root / "victim.bak"));
    EXPECT_TRUE(present(root / "young.bak"));
    auto expected = sortedPurgedLines(names);
    for (int i = 1; i <= yields; ++i) {
        EXPECT_TRUE(present(root / ("new_" + std::to_string(i) + ".bak"))) << i;
        EXPECT_TRUE(present(root / ("sub.bak/new_" + std::to_string(i) + ".bak"))) << i;
        expected.push_back("backup line " + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedLines(), expected);
}

TEST_F(PurgeTest, AFileWrittenAgainDuringTheYieldIsKept) {
    const fs::path path = file("sales_2024-1-5.bak", at(2020, 6, 1));
    onYield = [&] {
        fs::remove(path);
        stamps.stamps.erase(path);
        file(path.filename()); // a new backup under the same name, stamped now on the disk
    };

    purge();

    EXPECT_EQ(yields, 1);
    EXPECT_TRUE(present(path));
    EXPECT_FALSE(present(log.path()));
}

/// What the log says about a backup file.
enum class Logged { Nothing, Succeeded, Failed };

/// The target directory as a backup run writes it, with the log lines of the runs.
class LastBackupTest : public PurgeTest {
protected:
    /// A backup file made on `day` at 01:45, named as the run names it (`suffix` before ".bak" for one made by
    /// hand), and its log line.
    std::string backup(std::string_view database, QDate day, Logged logged, std::string_view suffix = "",
                       QTime time = QTime(1, 45)) {
        const std::string name =
            fs::path(backupFilePath("", database, fileNameDateText(formats, day) + std::string(suffix))).string();
        file(name, QDateTime(day, time, Qt::LocalTime));
        line(database, day, logged, root.string() + "/" + name);
        return name;
    }

    /// A log line about a backup to `path`; a failed one gives its reason after the fixed text.
    void line(std::string_view database, QDate day, Logged logged, const std::string& path) {
        const std::string when = dateTimeText(formats, QDateTime(day, QTime(1, 45, 3), Qt::LocalTime));
        if (logged == Logged::Succeeded) {
            log.AppendLogLine(LogLine::backupSucceeded(when, database, path));
        } else if (logged == Logged::Failed) {
            // A reason may end in the file's path too; it names no good backup.
            log.AppendLogLine(when + " 数据库（" + std::string(database) + "）备份失败：写入中断：" + path);
        }
    }

    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_directory()) {
                names.insert(fs::relative(entry.path(), root).string());
            }
        }
        return names;
    }

    /// The files whose deletion the log records.
    std::set<std::string> purgedByLog() const {
        std::set<std::string> names;
        for (const std::string& line : log.readLines()) {
            const size_t open = line.find("数据库备份文件（");
            const size_t close = line.rfind("）删除成功");
            if (open != std::string::npos && close != std::string::npos) {
                const size_t start = open + std::string_view("数据库备份文件（").size();
                names.insert(line.substr(start, close - start));
            }
        }
        return names;
    }
};

TEST_F(LastBackupTest, AfterTenFailedDaysTheNewestGoodBackupOfEachPlannedDatabaseStays) {
    // Backups at 01:45 every day; the last ten days failed, with the cut-off at 2024-1-8 10:30 (retention 7).
    enum class Failure { NoFile, HalfWritten };
    struct Database {
        const char* name;
        bool planned;
        Failure failure;
        std::set<std::string> left;
    };
    const Database databases[] = {
        {"sales", true, Failure::NoFile, {"sales_2024-1-4.bak"}},
        {"sales_eu",
         true,
         Failure::HalfWritten,
         {"sales_eu_2024-1-4.bak", "sales_eu_2024-1-9.bak", "sales_eu_2024-1-10.bak", "sales_eu_2024-1-11.bak",
          "sales_eu_2024-1-12.bak", "sales_eu_2024-1-13.bak", "sales_eu_2024-1-14.bak"}},
        {"hr", true, Failure::NoFile, {"hr_2024-1-4.bak"}},
        {"orders", false, Failure::NoFile, {}}, // taken off the plan ten days ago
    };
    const QDate lastGood(2024, 1, 4);
    std::set<std::string> made;
    for (QDate day = lastGood.addDays(-9); day <= lastGood.addDays(10); day = day.addDays(1)) {
        for (const Database& database : databases) {
            if (day <= lastGood) {
                made.insert(backup(database.name, day, Logged::Succeeded));
            } else if (database.planned && database.failure == Failure::HalfWritten) {
                made.insert(backup(database.name, day, Logged::Failed));
            } else if (database.planned) {
                line(database.name, day, Logged::Failed, "");
            }
        }
    }
    std::set<std::string> expected;
    for (const Database& database : databases) {
        planned.push_back(database.name);
        if (!database.planned) {
            planned.pop_back();
        }
        expected.insert(database.left.begin(), database.left.end());
    }

    purge();

    EXPECT_EQ(left(), expected);
    std::set<std::string> deleted;
    std::set_difference(made.begin(), made.end(), expected.begin(), expected.end(),
                        std::inserter(deleted, deleted.end()));
    EXPECT_EQ(purgedByLog(), deleted);
}

TEST_F(LastBackupTest, EachPlannedDatabaseKeepsItsOwnLastGoodBackup) {
    // Every file is older than the cut-off (2024-1-8 10:30); `kept` marks the ones that stay.
    struct File {
        const char* database;
        int day; // of January 2024
        Logged logged;
        bool kept;
        const char* suffix = "";
    };
    struct Scenario {
        const char* what;
        std::vector<std::string> plan;
        std::vector<File> files;
    };
    const Scenario scenarios[] = {
        {"the longest planned name owns a file",
         {"sales", "sales_eu"},
         {{"sales", 2, Logged::Succeeded, true},
          {"sales_eu", 1, Logged::Succeeded, false},
          {"sales_eu", 3, Logged::Succeeded, true}}},
        {"a half-written newer file does not displace the good one",
         {"sales"},
         {{"sales", 1, Logged::Succeeded, false},
          {"sales", 2, Logged::Succeeded, true},
          {"sales", 3, Logged::Failed, false},
          {"sales", 4, Logged::Nothing, false}}},
        {"a database no longer planned loses all its old files",
         {"sales"},
         {{"sales", 2, Logged::Succeeded, true}, {"orders", 5, Logged::Succeeded, false}}},
        {"a file made by hand belongs to its database by the same rule",
         {"hr", "hr_archive"},
         {{"hr", 2, Logged::Succeeded, false},
          {"hr", 2, Logged::Succeeded, true, "_093000"},
          {"hr_archive", 1, Logged::Succeeded, true}}},
        {"without a success line the newest file stays",
         {"payroll"},
         {{"payroll", 1, Logged::Nothing, false}, {"payroll", 2, Logged::Failed, true}}},
        {"names in another case are the database's; names that differ only in case keep their own",
         {"PAYROLL", "Sales", "sales"},
         {{"payroll", 1, Logged::Succeeded, true},
          {"Sales", 1, Logged::Succeeded, true},
          {"sales", 2, Logged::Succeeded, true},
          {"SALES", 3, Logged::Nothing, false}}},
        {"names beyond ASCII are matched in the log's GBK",
         {"销售"},
         {{"销售", 1, Logged::Succeeded, true}, {"销售", 2, Logged::Failed, false}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        fs::remove_all(root);
        fs::create_directories(root);
        log.clear();
        stamps.stamps.clear();
        planned = scenario.plan;
        std::set<std::string> expected;
        for (const File& f : scenario.files) {
            const QTime time = *f.suffix ? QTime(9, 30) : QTime(1, 45);
            const std::string name = backup(f.database, QDate(2024, 1, f.day), f.logged, f.suffix, time);
            if (f.kept) {
                expected.insert(name);
            }
        }

        purge();

        EXPECT_EQ(left(), expected);
    }
}

TEST_F(LastBackupTest, OnlyFilesOfTheTargetItselfAreKeptAndLinesCountWhereverTheyPutTheFile) {
    planned = {"sales"};
    // A success line names the file by its name: the target may have been moved or spelled otherwise since.
    const std::string moved = backup("sales", QDate(2024, 1, 1), Logged::Nothing);
    line("sales", QDate(2024, 1, 1), Logged::Succeeded, "/srv/old_place/" + moved);
    backup("sales", QDate(2024, 1, 2), Logged::Nothing);
    // Neither a file in a folder below, nor a link or a folder in the target, stands for a database's backup.
    file("old.bak/sales_2024-1-3.bak", at(2024, 1, 3));
    line("sales", QDate(2024, 1, 3), Logged::Succeeded, root.string() + "/old.bak/sales_2024-1-3.bak");
    stamps.stamps[root / "old.bak"] = at(2024, 1, 3);
    fs::create_symlink(root / moved, root / "sales_2024-1-4.bak");
    stamps.stamps[root / "sales_2024-1-4.bak"] = at(2024, 1, 4);
    line("sales", QDate(2024, 1, 4), Logged::Succeeded, root.string() + "/sales_2024-1-4.bak");

    purge();

    EXPECT_EQ(left(), std::set<std::string>{moved});
}

TEST_F(LastBackupTest, ALogThatCannotBeReadEndsThePurgeBeforeAnyDeletion) {
    planned = {"sales"};
    const std::string young = backup("sales", QDate(2024, 1, 10), Logged::Nothing);
    fs::create_directory(log.path()); // a folder where the log should be
    // No file of a planned database is old enough to go: the log is not needed.
    EXPECT_NO_THROW(purge());

    const std::string name = backup("sales", QDate(2024, 1, 1), Logged::Nothing);
    file("other.bak", at(2024, 1, 1));
    EXPECT_THROW(purge(), IoError);

    EXPECT_EQ(left(), (std::set<std::string>{young, name, "other.bak"}));
    EXPECT_EQ(yields, 0);
}

TEST_F(PurgeTest, AFileJustWrittenWithAnOldModificationTimeIsJudgedByItsBirth) {
    // A copy that keeps the source's modification time, for example, is as new as its creation.
    const fs::path path = file("copied_sales_2024-1-5.bak");
    if (!birthTime(path) || birthTime(path)->tv_sec == 0) {
        GTEST_SKIP() << "the file system of " << root << " keeps no birth time";
    }
    const QDateTime now = QDateTime::currentDateTime();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {now.addDays(-10).toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    clock.set(now);

    purge(FileSystemStamps());

    EXPECT_TRUE(present(path));
    EXPECT_FALSE(present(log.path()));
}

TEST(PurgeWanted, NeedsAPositiveRetentionAndADirectory) {
    struct Case {
        std::int32_t days;
        const char* directory;
        bool wanted;
    };
    const Case cases[] = {
        {7, "/srv/backup/", true},   {1, "d", true},          {INT32_MAX, "d", true}, {0, "/srv/backup/", false},
        {-1, "/srv/backup/", false}, {INT32_MIN, "d", false}, {7, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(purgeWanted(c.days, c.directory), c.wanted) << c.days << " '" << c.directory << "'";
    }
}

} // namespace
} // namespace corvessa
