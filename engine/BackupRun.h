#pragma once

#include <QDateTime>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

class BackupLog;
class Clock;
class ServerSession;
struct BackupSettings;
struct LocaleFormats;

/// The date text put into backup file names: the locale's short date with "/", "\" and ":" turned into "-",
/// since those characters would make the name a path through directories that do not exist.
std::string fileNameDateText(const LocaleFormats& formats, const QDate& date);

/// The backup file path: directory, database name, "_", stamp, ".bak".
std::string backupFilePath(std::string_view directory, std::string_view database, std::string_view stamp);

/// Why a run was started.
enum class BackupKind {
    Scheduled, ///< the daily run at the saved minute: one file a day per database, backup sets appended to it
    Now,       ///< at the operator's request: a file of its own, and a copy-only backup that leaves the chain alone
};

/// What follows the database name and "_" in a backup file name: the file-name date text for a scheduled run
/// (2024-1-5); for a run now the date, "_" and the time as hhmmss on the 24-hour clock (2024-1-5_014503), so that a
/// run now never appends to the day's scheduled file.
std::string backupFileStamp(BackupKind kind, const LocaleFormats& formats, const QDateTime& now);

/// The backup statement for one database, as one line; for sales, D:\bak\ and 2024-1-5:
///   backup database [sales] to disk='D:\bak\sales_2024-1-5.bak' with noinit,nounload,
///   name=N'XD_数据库sales备份',noskip,stats=10,noformat
/// "]" in the name is doubled inside the brackets and "'" is doubled inside both literals, so no name or directory
/// can break or change the statement; ordinary names give exactly the text above. A path with characters beyond
/// ASCII goes as a Unicode literal (disk=N'...'), so a server whose collation lacks them still writes the file
/// under the name the log records. A run now adds ",copy_only" at the end.
std::string BuildBackupStatement(std::string_view database, std::string_view directory, std::string_view stamp,
                                 BackupKind kind = BackupKind::Scheduled);

/// Decides, tick by tick, whether the daily run is due: all of dbmode, ServerIP, dblist and dbtime are set, the
/// current "HH:mm" text equals dbtime, and no run has yet started for this date and minute.
class BackupSchedule {
public:
    /// True when a run should start now; remembers the minute so the same minute never runs twice.
    bool due(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now);

private:
    std::optional<QDateTime> lastRunMinute_;
};

/// What a backup run works with.
struct BackupRunContext {
    ServerSession& session;
    const BackupSettings& settings;
    const BackupLog& log;
    const Clock& clock;
    const LocaleFormats& formats;
    std::function<void()> databaseSucceeded; ///< called after each successful database (the window enables its button)
    BackupKind kind = BackupKind::Scheduled;
};

/// How one database of the plan ended.
struct DatabaseOutcome {
    std::string database;
    bool succeeded = false;
    std::string reason;   ///< UTF-8, one line; empty on success
    std::string filePath; ///< the backup file as the statement names it
    std::string logError; ///< why its log line could not be written; empty when it was
};

/// The outcome of every database of the plan the run reached, in plan order.
struct RunResult {
    std::vector<DatabaseOutcome> outcomes;
    int failures() const;
};

/// Backs up every database of dblist, in list order, one statement each, and appends one success or failure line
/// per database to the log. A database whose statement fails is rolled back, logged as failed and passed over.
/// Errors that end the whole run propagate: a session that cannot connect (raised where the bracket begins) and
/// any error while handling a failure (rolling back, writing the failure line).
RunResult runBackups(const BackupRunContext& context);

} // namespace corvessa
