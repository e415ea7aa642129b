#pragma once

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/DateTimeText.h"
#include "engine/ServerSession.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

class Clock;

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
/// current minute is the one dbtime names (parseStartTime), and no run has yet started for this date and minute.
class BackupSchedule {
public:
    /// True when a run should start now; remembers the minute so the same minute never runs twice.
    bool due(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now);

private:
    std::optional<QDateTime> lastRunMinute_;
};

/// How the run reaches a server that does not answer: an attempt that finds the server unreachable (no answer,
/// connection refused, login time-out, a dead link) is repeated every `retryInterval` until `retryLimit` has passed
/// since the first; a server restart takes seconds. The time counted is the time spent in attempts plus the pauses
/// asked for, so a pause that returns early (a test's, or an event loop told to quit) shortens the wait, never
/// lengthens it.
struct ReconnectPolicy {
    std::chrono::milliseconds retryInterval{5000};
    std::chrono::milliseconds retryLimit{60000};
    int loginTimeoutSeconds = LoginTimeoutSeconds; ///< bound of each attempt
};

/// What a backup run works with: a snapshot of everything it reads, taken when it starts, so that saving a plan or
/// a login during the run changes the next run only. Nothing in it belongs to the window: the run opens its own
/// connection from `settings`.
struct BackupRunContext {
    BackupSettings settings;
    BackupLog log;
    const Clock& clock;
    LocaleFormats formats;
    BackupKind kind = BackupKind::Scheduled;
    /// Called after each database that was backed up (the window enables its button); must not throw.
    std::function<void()> databaseSucceeded{};
    /// Waits between connection attempts. The window keeps handling events meanwhile (a nested event loop), so
    /// the program never freezes for longer than one attempt. Empty: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> pause{};
    ReconnectPolicy reconnect{};
};

/// How one database of the plan ended.
struct DatabaseOutcome {
    std::string database;
    bool succeeded = false;
    std::string reason;   ///< UTF-8, one line; empty on success
    std::string filePath; ///< the backup file as the statement names it (or would have named it)
    std::string logError; ///< why its log line could not be written; empty when it was
};

/// The outcome of every database of the plan, in plan order.
struct RunResult {
    std::vector<DatabaseOutcome> outcomes;
    int failures() const;
};

/// Backs up every database of dblist, in list order, one statement each, on a connection of its own that it
/// opens from the settings and closes at the end, and appends exactly one line per database to the log: the
/// success line, or the failure line followed by "：" and the reason. The reason is the server's error messages
/// (severity above 10) in the order received, joined by a blank, without the closing 3013 "BACKUP DATABASE is
/// terminating abnormally." and without the driver's bracketed prefixes; "与服务器的连接中断（<driver text>）" when
/// the link died; and, for every database left, why the connection could not be made. An unreachable server is
/// tried again under `reconnect`, also after a link died during a database; a refused login is not. Nothing
/// escapes: a log line that cannot be written is recorded in its outcome and the run goes on.
RunResult runBackups(const BackupRunContext& context);

/// Appends the outcome's line to the log: the success line, or the failure line followed by "：" and the reason when
/// there is one. A line that cannot be written is noted in the outcome's logError, never raised.
void writeOutcomeLine(const BackupRunContext& context, DatabaseOutcome& outcome);

} // namespace corvessa
