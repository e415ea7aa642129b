/*
 * Carries out the --backup-now run: it loads and checks the settings, creates the folders, backs
 * up the plan under the run lock, runs the retention purge, and then records lastrun. Each step
 * reports on context.err and folds its outcome into one exit status. The status starts from the
 * run's failures. Log-line write errors and a purge error raise it to SomeFailed, while a failure
 * to record lastrun is only reported. Log lines reach context.out through the echo callback set on
 * the BackupLog, and loadSettings signals success with an empty string.
 */
#include "app/HeadlessRun.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/ProfileFile.h"
#include "core/SplitText.h"
#include "engine/BackupRun.h"
#include "engine/MissedRuns.h"
#include "engine/RetentionPurge.h"
#include "engine/RunLock.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace corvessa {
namespace {

constexpr const char* Program = "corvessa：";

/// The saved settings, or an error text for the operator.
std::string loadSettings(const std::filesystem::path& path, BackupSettings& settings) {
    // stat comes first so a missing file, an unreadable path and a non-regular file such as a
    // folder each get their own message before any parsing.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // errno is read right after the failed stat, before any other call can change it.
        if (errno == ENOENT)
            return "找不到设置文件 " + path.string() + "，请先在程序窗口中保存登录和备份计划";
        return "无法读取设置文件 " + path.string() + "：" + std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode))
        return "设置文件 " + path.string() + " 不是普通文件";
    try {
        settings = loadBackupSettings(ProfileFile(path));
    } catch (const std::exception& error) {
        return "无法读取设置文件 " + path.string() + "：" + error.what();
    }
    // A plan whose list splits into no names is refused here, so the run never starts with nothing
    // to back up.
    if (SplitText(settings.dblist, ",").empty())
        return "备份计划为空：设置文件 " + path.string() + " 中没有要备份的数据库";
    // Both the login kind and the server address must be present; the user name and password are
    // not checked.
    if (settings.dbmode.empty() || settings.ServerIP.empty())
        return "设置文件 " + path.string() + " 中没有保存登录（登录方式和服务器地址）";
    return {};
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : "，") + name;
    return text;
}

} // namespace

int runBackupNow(const HeadlessContext& context) {
    BackupSettings settings;
    if (std::string problem = loadSettings(context.files.settings, settings); !problem.empty()) {
        context.err << Program << problem << std::endl;
        return SettingsError;
    }
    try {
        // A folder failure returns SomeFailed rather than SettingsError, although no database was
        // backed up.
        createFolders(context.files);
    } catch (const std::exception& error) {
        context.err << Program << error.what() << std::endl;
        return SomeFailed;
    }
    const LocaleFormats formats = LocaleFormats::system();
    BackupLog log(context.files.log);
    // The echo callback holds context by reference, so it writes to context.out only while this
    // call runs.
    log.setEcho([&](std::string_view line) { context.out << line << std::endl; });

    // Taken before the run, so lastrun records when the run began, not when it ended.
    const QDateTime started = context.clock.now();
    // No window to keep responsive: between connection attempts the run simply sleeps.
    const RunResult result =
        runExclusively(runLockPath(context.files.settings),
                       {.settings = settings, .log = log, .clock = context.clock, .formats = formats});
    // Log-line errors found in the loop below can still raise AllBackedUp to SomeFailed.
    int status = result.failures() > 0 ? SomeFailed : AllBackedUp;
    std::vector<std::string> failed;
    for (const DatabaseOutcome& outcome : result.outcomes) {
        if (!outcome.succeeded)
            failed.push_back(outcome.database);
        // A database that was backed up but whose log line failed raises the status without being
        // listed in failed.
        if (!outcome.logError.empty()) {
            context.err << Program << "数据库（" << outcome.database << "）的日志行未能写入：" << outcome.logError
                        << std::endl;
            status = SomeFailed;
        }
    }

    if (purgeWanted(settings.deleterangeday, settings.dbdirectory)) {
        try {
            const FileSystemStamps stamps;
            // The cutoff comes from the clock after the backups, not from started; the last
            // argument is a callback that does nothing.
            PurgeOldBackups(settings.dbdirectory,
                            purgeCutoffText(formats, context.clock.now(), settings.deleterangeday),
                            {formats, log, context.clock, stamps, SplitText(settings.dblist, ","), [] {}});
        } catch (const std::exception& error) {
            context.err << Program << "删除过期备份文件失败：" << error.what() << std::endl;
            status = SomeFailed;
        }
    }

    // This run stands for the day's scheduled run (a timer's or cron's), so a window started later does not report
    // the day as missed. Only a later minute is recorded, and a failure to record it leaves the exit status alone.
    const std::optional<QDateTime> recorded = parseLastRunText(settings.lastrun);
    // A lastrun text that does not parse counts as absent and is overwritten.
    if (!recorded || *recorded < started) {
        try {
            settings.lastrun = lastRunText(started);
            // A fresh ProfileFile is opened for the write, separate from the one loadSettings
            // read.
            ProfileFile file(context.files.settings);
            saveLastRun(file, settings);
        } catch (const std::exception& error) {
            context.err << Program << "无法记录本次备份时间：" << error.what() << std::endl;
        }
    }

    // For example: "10 个数据库中 2 个备份失败：a，b".
    if (!failed.empty())
        context.err << Program << result.outcomes.size() << " 个数据库中 " << failed.size() << " 个备份失败："
                    << joined(failed) << std::endl;
    return status;
}

} // namespace corvessa
