// Purges two identical trees of backup files side by side: one with PurgeOldBackups, one with
//   find DIR -iname '*.bak' ! -newermt CUTOFF -delete
// and prints the wall-clock times, their ratio and the peak memory of each.
//
// Usage: bench_purge [files] [folders] [rounds] [databases] [log lines]
//   (defaults 100000 100 9 20 1000000; the order of the two alternates by round)
//
// Birth times cannot be set, so the old half of each tree gets an old modification time and the purge reads
// modification times through MtimeStamps: both tools judge the same stamp.
//
// The target itself holds the daily backups of `databases` planned databases, from 30 to 10 days ago (the last ten
// days failed), and the purge reads a log of `log lines` success lines, most of them about files long gone. The
// purge keeps the last backup of each of these databases, which find deletes; 0 0 for the last two arguments gives
// the trees and the work of the purge without a plan.

#include "core/BackupLog.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Gbk.h"
#include "engine/BackupRun.h"
#include "engine/RetentionPurge.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace corvessa;
namespace fs = std::filesystem;

/// The modification time, read with statx like every stamp of the program, standing in for the birth time.
class MtimeStamps final : public StampSource {
public:
    std::optional<QDateTime> stamp(const fs::path& path, StampKind) const override {
        return disk_.stamp(path, StampKind::LastWrite);
    }
    std::optional<QDateTime> stampAt(int dirFd, const char* name, const std::string& path, StampKind) const override {
        return disk_.stampAt(dirFd, name, path, StampKind::LastWrite);
    }

private:
    FileSystemStamps disk_;
};

/// `files` empty files in `folders` folders d000.bak, d001.bak...; every second file has an mtime of `oldTime`.
void buildTree(const fs::path& root, int files, int folders, time_t oldTime) {
    const struct timespec old[2] = {{oldTime, 0}, {oldTime, 0}};
    for (int f = 0; f < folders; ++f) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "d%03d.bak", f);
        const fs::path dir = root / folder;
        fs::create_directories(dir);
        for (int i = f; i < files; i += folders) {
            const std::string path = (dir / ("sales_" + std::to_string(i) + ".bak")).string();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || (i % 2 == 0 && ::futimens(fd, old) != 0)) {
                std::perror(path.c_str());
                std::exit(1);
            }
            ::close(fd);
        }
    }
}

/// The name of the planned database `index`.
std::string databaseName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "sales_%02d", index);
    return name;
}

/// The day `daysAgo` days before `now` at 01:45, when the daily backups run.
QDateTime backupTime(const QDateTime& now, int daysAgo) {
    return QDateTime(now.date().addDays(-daysAgo), QTime(1, 45), Qt::LocalTime);
}

/// The name a backup run gives the file of `database` on the day of `when`.
std::string backupName(const LocaleFormats& formats, const std::string& database, const QDateTime& when) {
    return backupFilePath("", database, fileNameDateText(formats, when.date()));
}

/// The daily backups of `databases` databases in the target itself, from 30 to 10 days ago, each with its day's
/// modification time.
void buildDailyBackups(const fs::path& root, int databases, const LocaleFormats& formats, const QDateTime& now) {
    for (int d = 0; d < databases; ++d) {
        for (int daysAgo = 30; daysAgo >= 10; --daysAgo) {
            const QDateTime when = backupTime(now, daysAgo);
            const std::string path = (root / backupName(formats, databaseName(d), when)).string();
            const struct timespec stamp[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::futimens(fd, stamp) != 0) {
                std::perror(path.c_str());
                std::exit(1);
            }
            ::close(fd);
        }
    }
}

/// A log of `lines` success lines of the daily runs of `databases` databases, the newest (30 to 10 days ago, in the
/// target `root`) last; the older ones name files of days long past.
void buildLog(const fs::path& path, long lines, int databases, const fs::path& root, const LocaleFormats& formats,
              const QDateTime& now) {
    const BackupLog log(path);
    log.clear();
    std::string text;
    const long days = databases > 0 ? (lines + databases - 1) / databases : 0;
    long written = 0;
    for (long daysAgo = days + 9; daysAgo >= 10 && written < lines; --daysAgo) {
        const QDateTime when = backupTime(now, int(daysAgo));
        const std::string stamp = dateTimeText(formats, when.addSecs(180));
        for (int d = 0; d < databases && written < lines; ++d, ++written) {
            const std::string name = backupName(formats, databaseName(d), when);
            text += utf8ToGbk(LogLine::backupSucceeded(stamp, databaseName(d), root.string() + "/" + name));
            text += "\r\n";
        }
    }
    std::ofstream(path, std::ios::binary) << text;
}

long countFiles(const fs::path& root) {
    long count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        count += entry.is_regular_file();
    }
    return count;
}

long countLines(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
}

/// The peak resident set of this process in KiB since the last resetPeak().
long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

long maxRssKiB(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

/// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN).
double cpuSeconds(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto toSeconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double seconds;
    double cpu;
    long startKiB; ///< resident set when the purge began
    long peakKiB;  ///< highest resident set while it ran
};

Figures runFind(const fs::path& root, const std::string& cutoff) {
    const std::string dir = root.string();
    std::vector<const char*> argv = {"find",     dir.c_str(),    "-iname",  "*.bak", "!",
                                     "-newermt", cutoff.c_str(), "-delete", nullptr};
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "find", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
        std::perror("find");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "find failed\n");
        std::exit(1);
    }
    return {elapsed, cpuSeconds(RUSAGE_CHILDREN) - cpuBefore, 0, 0};
}

Figures runPurge(const fs::path& root, const fs::path& logPath, const LocaleFormats& formats,
                 const std::string& cutoffText, const std::vector<std::string>& databases) {
    const BackupLog log(logPath);
    const SystemClock clock;
    const MtimeStamps stamps;
    const PurgeContext context{formats, log, clock, stamps, databases, [] {}};
    resetPeak();
    const long startKiB = peakKiB();
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    PurgeOldBackups(root, cutoffText, context);
    const double elapsed = seconds(start);
    return {elapsed, cpuSeconds(RUSAGE_SELF) - cpuBefore, startKiB, peakKiB()};
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 100;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    const int databases = argc > 4 ? std::atoi(argv[4]) : 20;
    const long logLines = argc > 5 ? std::atol(argv[5]) : 1000000;

    char pattern[] = "/tmp/bench_purge_XXXXXX";
    const fs::path base = ::mkdtemp(pattern);
    LocaleFormats formats;
    formats.dateSeparator = "-";
    formats.shortDatePattern = "yyyy/m/d";
    const QDateTime now = QDateTime::currentDateTime();
    const std::string cutoffText = purgeCutoffText(formats, now, 7);
    const std::string findCutoff = now.addDays(-7).toString("yyyy-MM-dd HH:mm:ss").toStdString();
    const time_t oldTime = now.addDays(-30).toSecsSinceEpoch();

    std::vector<std::string> planned;
    for (int d = 0; d < databases; ++d) {
        planned.push_back(databaseName(d));
    }
    // One log for all rounds, copied before each: a success line names a file by the last part of its path.
    const fs::path firstLog = base / "first.log";
    buildLog(firstLog, logLines, databases, base / "purge0", formats, now);
    const long firstLogLines = countLines(firstLog);

    std::printf("%d files in %d folders per tree, half older than the cut-off %s; %d rounds\n", files, folders,
                cutoffText.c_str(), rounds);
    std::printf("in the target itself: %d planned databases with 21 daily backups each, ended ten days ago; the "
                "purge's log: %ld lines, %.1f MB\n",
                databases, firstLogLines, double(fs::file_size(firstLog)) / 1e6);
    std::printf("%-6s %9s %9s %7s %12s %12s %9s %12s %12s\n", "round", "purge s", "find s", "ratio", "purge cpu s",
                "find cpu s", "cpu ratio", "purge left", "find left");
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    long purgeStart = 0;
    long purgePeak = 0;
    const long rssBefore = maxRssKiB(RUSAGE_SELF);
    for (int round = 0; round < rounds; ++round) {
        const fs::path purgeTree = base / ("purge" + std::to_string(round));
        const fs::path findTree = base / ("find" + std::to_string(round));
        const fs::path logPath = base / ("purge" + std::to_string(round) + ".log");
        buildTree(purgeTree, files, folders, oldTime);
        buildTree(findTree, files, folders, oldTime);
        buildDailyBackups(purgeTree, databases, formats, now);
        buildDailyBackups(findTree, databases, formats, now);
        fs::copy_file(firstLog, logPath);
        ::sync();
        Figures purge{};
        Figures find{};
        if (round % 2 == 0) {
            purge = runPurge(purgeTree, logPath, formats, cutoffText, planned);
            ::sync();
            find = runFind(findTree, findCutoff);
        } else {
            find = runFind(findTree, findCutoff);
            ::sync();
            purge = runPurge(purgeTree, logPath, formats, cutoffText, planned);
        }
        purgeStart = std::max(purgeStart, purge.startKiB);
        purgePeak = std::max(purgePeak, purge.peakKiB);
        ratios.push_back(purge.seconds / find.seconds);
        cpuRatios.push_back(purge.cpu / find.cpu);
        std::printf("%-6d %9.3f %9.3f %7.2f %12.3f %12.3f %9.2f %12ld %12ld\n", round + 1, purge.seconds, find.seconds,
                    purge.seconds / find.seconds, purge.cpu, find.cpu, purge.cpu / find.cpu, countFiles(purgeTree),
                    countFiles(findTree));
        std::printf("       log: %ld lines added\n", countLines(logPath) - firstLogLines);
        fs::remove_all(purgeTree);
        fs::remove_all(findTree);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpuRatios.begin(), cpuRatios.end());
    // The target compares the walks alone; find reads no log.
    std::printf("median ratio purge/find: wall-clock %.2f, cpu %.2f (%s)\n", ratios[ratios.size() / 2],
                cpuRatios[cpuRatios.size() / 2], logLines > 0 ? "the purge also reads its log" : "target at most 1.20");
    std::printf("memory of the purge: resident %ld KiB when it began, peak %ld KiB while it ran (VmHWM); "
                "ru_maxrss %ld KiB before the rounds, %ld KiB after\n",
                purgeStart, purgePeak, rssBefore, maxRssKiB(RUSAGE_SELF));
    fs::remove_all(base);
    return 0;
}
