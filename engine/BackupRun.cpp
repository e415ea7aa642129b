#include "engine/BackupRun.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/SplitText.h"
#include "engine/ServerSession.h"

#include <algorithm>
#include <exception>

namespace corvessa {

namespace {

/// The text with every `quote` doubled.
std::string doubled(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out.push_back(c);
        if (c == quote)
            out.push_back(quote);
    }
    return out;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::string fileNameDateText(const LocaleFormats& formats, const QDate& date) {
    std::string text = dateText(formats, date);
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
    return text;
}

std::string backupFilePath(std::string_view directory, std::string_view database, std::string_view stamp) {
    std::string path(directory);
    path.append(database).append("_").append(stamp).append(".bak");
    return path;
}

std::string backupFileStamp(BackupKind kind, const LocaleFormats& formats, const QDateTime& now) {
    std::string stamp = fileNameDateText(formats, now.date());
    if (kind == BackupKind::Now)
        stamp += "_" + now.time().toString(QStringLiteral("HHmmss")).toStdString();
    return stamp;
}

int RunResult::failures() const {
    return int(std::count_if(outcomes.begin(), outcomes.end(), [](const DatabaseOutcome& o) { return !o.succeeded; }));
}

std::string BuildBackupStatement(std::string_view database, std::string_view directory, std::string_view stamp,
                                 BackupKind kind) {
    const std::string path = backupFilePath(directory, database, stamp);
    // A path outside ASCII goes as a Unicode literal, so that a server whose collation lacks its characters still
    // writes the file under the name the log records.
    return "backup database [" + doubled(database, ']') + "] to disk=" + (isAscii(path) ? "'" : "N'") +
           doubled(path, '\'') + "' with noinit,nounload,name=N'XD_数据库" + doubled(database, '\'') +
           "备份',noskip,stats=10,noformat" + (kind == BackupKind::Now ? ",copy_only" : "");
}

bool BackupSchedule::due(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now) {
    if (settings.dbmode.empty() || settings.ServerIP.empty() || settings.dblist.empty() || settings.dbtime.empty())
        return false;
    if (startTimeText(formats, now.time()) != settings.dbtime)
        return false;
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    if (lastRunMinute_ == minute)
        return false;
    lastRunMinute_ = minute;
    return true;
}

RunResult runBackups(const BackupRunContext& context) {
    RunResult result;
    ServerSession& session = context.session;
    session.closeQuery();
    for (const std::string& database : SplitText(context.settings.dblist, ",")) {
        // The date is taken as each statement is built, so a run past midnight names later files by the new day.
        const std::string stamp = backupFileStamp(context.kind, context.formats, context.clock.now());
        const std::string path = backupFilePath(context.settings.dbdirectory, database, stamp);
        session.setSql(BuildBackupStatement(database, context.settings.dbdirectory, stamp, context.kind));
        session.beginTrans(); // a session that could not connect ends the whole run here
        DatabaseOutcome outcome{database, false, {}, path, {}};
        try {
            session.execSql();
            session.commitTrans();
            context.log.AppendLogLine(
                LogLine::backupSucceeded(dateTimeText(context.formats, context.clock.now()), database, path));
            outcome.succeeded = true;
            if (context.databaseSucceeded)
                context.databaseSucceeded();
            session.closeQuery();
        } catch (const std::exception& error) {
            outcome.succeeded = false;
            outcome.reason = error.what();
            session.rollbackTrans();
            context.log.AppendLogLine(
                LogLine::backupFailed(dateTimeText(context.formats, context.clock.now()), database));
            session.closeQuery();
        }
        result.outcomes.push_back(std::move(outcome));
    }
    return result;
}

} // namespace corvessa
