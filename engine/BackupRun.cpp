#include "engine/BackupRun.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Errors.h"
#include "core/SplitText.h"
#include "engine/Odbc.h"
#include "engine/RunStop.h"
#include "engine/ServerSession.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <thread>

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
    if (parseStartTime(formats, settings.dbtime) != QTime(now.time().hour(), now.time().minute()))
        return false;
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    if (lastRunMinute_ == minute)
        return false;
    lastRunMinute_ = minute;
    return true;
}

int RunResult::failures() const {
    return static_cast<int>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const DatabaseOutcome& o) { return !o.succeeded; }));
}

namespace {

constexpr long BackupTerminating = 3013; // "BACKUP DATABASE is terminating abnormally."
constexpr long BackupProcessed = 3014;   // "BACKUP DATABASE successfully processed ..."
constexpr long BackupProgress = 3211;    // "N percent processed."

/// N of "N percent processed."; nothing for another text.
std::optional<int> percentOf(const odbc::Diagnostic& record) {
    const std::string text = record.plainText();
    int percent = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), percent);
    if (error != std::errc() || end == text.data() || percent < 0 || percent > 100)
        return std::nullopt;
    return percent;
}

bool stopRequested(const BackupRunContext& context) {
    return context.stop && context.stop->requested();
}

/// The reason as one line: line breaks inside a server's message become blanks.
std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : std::string(separator)) + part;
    return out;
}

/// What the driver itself said: its first record with a number of its own (20009 "Unable to connect ...", 20017
/// "Unexpected EOF from the server"), else its first record.
std::string driverText(const std::vector<odbc::Diagnostic>& records) {
    const odbc::Diagnostic* chosen = nullptr;
    for (const auto& d : records)
        if (d.fromDriver() && (!chosen || (chosen->nativeError == 0 && d.nativeError != 0)))
            chosen = &d;
    return chosen ? chosen->plainText() : std::string();
}

/// The server's error messages (severity above 10), in order.
std::vector<std::string> serverErrors(const std::vector<odbc::Diagnostic>& records, bool withTerminating) {
    std::vector<std::string> texts;
    for (const auto& d : records)
        if (d.isError() && !d.fromDriver() && (withTerminating || d.nativeError != BackupTerminating))
            texts.push_back(d.plainText());
    return texts;
}

std::string linkLostText(const std::vector<odbc::Diagnostic>& records) {
    const std::string text = driverText(records);
    return "与服务器的连接中断" + (text.empty() ? std::string() : "（" + text + "）");
}

/// Why a backup statement failed; empty when it succeeded (no error, the link alive, and the server's 3014 seen).
std::string statementFailure(const odbc::Outcome& outcome) {
    std::vector<std::string> parts = serverErrors(outcome.messages, false);
    if (parts.empty())
        parts = serverErrors(outcome.messages, true); // the server said nothing but that it stopped
    if (outcome.linkLost) {
        parts.push_back(linkLostText(outcome.messages));
    } else if (parts.empty() && outcome.failed) {
        parts.push_back(driverText(outcome.messages)); // e.g. the driver's own time-out
    } else if (parts.empty()) {
        const bool processed = std::any_of(outcome.messages.begin(), outcome.messages.end(),
                                           [](const odbc::Diagnostic& d) { return d.nativeError == BackupProcessed; });
        if (!processed)
            parts.push_back("服务器没有确认备份完成");
    }
    return oneLine(joined(parts, " "));
}

/// The run's own connection to the server.
class RunConnection {
public:
    enum class Attempt { Connected, Unreachable, Refused };

    explicit RunConnection(const BackupRunContext& context) : loginTimeout_(context.reconnect.loginTimeoutSeconds) {
        const BackupSettings& s = context.settings;
        try {
            connectionString_ = BuildConnectionString(s.dbmode == "1" ? LoginKind::Integrated : LoginKind::SqlServer,
                                                      s.ServerIP, s.UserID, s.Password);
            encryption_ = encryptionSettings(s.Encrypt, s.CAFile);
            driverString_ = odbcConnectionString(connectionString_, encryption_);
        } catch (const Error& e) {
            failure_ = e.what(); // a setting the driver cannot take: no attempt can succeed
        }
    }

    bool connected() const { return connection_ != nullptr; }
    const std::string& failure() const { return failure_; }

    /// One attempt to connect; failure() says why it did not.
    Attempt open() {
        if (driverString_.empty())
            return Attempt::Refused;
        if (!environment_)
            environment_.emplace();
        auto connection = std::make_unique<odbc::Connection>(*environment_);
        const auto records = connection->connect(driverString_, static_cast<SQLUINTEGER>(loginTimeout_));
        if (records.empty()) {
            connection_ = std::move(connection);
            return Attempt::Connected;
        }
        const bool unreachable = odbc::serverUnreachable(records);
        const std::vector<std::string> refusal = serverErrors(records, true);
        if (std::string encryption = encryptionFailure(connectionString_, encryption_, records); !encryption.empty()) {
            failure_ = std::move(encryption); // a server that will not encrypt as asked does not change its mind
            return Attempt::Refused;
        }
        if (!refusal.empty()) {
            failure_ = oneLine(joined(refusal, " "));
        } else {
            std::string text = driverText(records);
            if (!unreachable && integratedLogin(driverString_))
                text += std::string("; ") + KerberosHint;
            failure_ = "无法连接服务器（" + oneLine(text) + "）";
        }
        return unreachable ? Attempt::Unreachable : Attempt::Refused;
    }

    /// Runs one statement to completion, with no client time-out: a BACKUP may be silent for a long time, and a link
    /// that died silently is ended by the driver's keepalive. The connection is dropped when the link was lost.
    /// The statement is published to the context's stop while it runs, and its progress reported as it arrives;
    /// nothing when a stop came before it could start.
    std::optional<odbc::Outcome> execute(const std::string& sql, const BackupRunContext& context) {
        if (!statement_) {
            statement_ = std::make_unique<odbc::Statement>(*connection_);
            statement_->setQueryTimeout(0);
        }
        RunStop* stop = context.stop;
        if (stop && !stop->publish(statement_->get()))
            return std::nullopt;
        const auto withdraw = [stop] {
            if (stop)
                stop->withdraw();
        };
        const odbc::StepWatch watch = [&](SQLRETURN rc, std::span<const odbc::Diagnostic> records, bool pending) {
            // Once the server has reported the backup's end, what is left arrives without waiting: nothing to cancel.
            bool ending = !pending || rc == SQL_ERROR;
            for (const auto& record : records) {
                ending = ending || record.nativeError == BackupProcessed;
                if (record.nativeError == BackupProgress && context.progress)
                    if (const auto percent = percentOf(record))
                        context.progress(*percent);
            }
            if (stop)
                stop->afterCall(!ending);
        };
        odbc::Outcome outcome;
        try {
            outcome = statement_->run(sql, nullptr, watch);
        } catch (...) {
            withdraw();
            throw;
        }
        withdraw();
        if (outcome.failed || outcome.linkLost)
            statement_.reset(); // it may have stopped before the end of its results: never reuse it
        if (outcome.linkLost)
            close();
        return outcome;
    }

    /// Drops the connection when the driver found it dead (after an unexpected error).
    void dropIfDead() {
        statement_.reset();
        if (connection_ && connection_->dead())
            close();
    }

    void close() {
        statement_.reset();
        connection_.reset();
    }

private:
    int loginTimeout_;
    std::string connectionString_;
    EncryptionSettings encryption_;
    std::u16string driverString_;
    std::string failure_;
    std::optional<odbc::Environment> environment_;
    std::unique_ptr<odbc::Connection> connection_;
    std::unique_ptr<odbc::Statement> statement_; // declared last: freed before the connection
};

/// Connects, trying again after a pause while the server is unreachable and the policy's time is not used up.
/// Returns why it gave up, or nothing when connected.
std::optional<std::string> connectWithRetry(RunConnection& link, const BackupRunContext& context) {
    using namespace std::chrono;
    const ReconnectPolicy& policy = context.reconnect;
    milliseconds spent{0};
    for (;;) {
        const auto started = steady_clock::now();
        const RunConnection::Attempt attempt = link.open();
        spent += duration_cast<milliseconds>(steady_clock::now() - started);
        if (attempt == RunConnection::Attempt::Connected)
            return std::nullopt;
        if (attempt == RunConnection::Attempt::Refused || spent + policy.retryInterval > policy.retryLimit)
            return link.failure();
        if (context.pause)
            context.pause(policy.retryInterval);
        else if (context.stop)
            context.stop->pause(policy.retryInterval);
        else
            std::this_thread::sleep_for(policy.retryInterval);
        if (stopRequested(context))
            return context.stop->reason();
        spent += policy.retryInterval;
    }
}

} // namespace

std::string writeOutcomeLine(const BackupRunContext& context, DatabaseOutcome& outcome) {
    std::string line;
    try {
        const std::string now = dateTimeText(context.formats, context.clock.now());
        line = outcome.succeeded ? LogLine::backupSucceeded(now, outcome.database, outcome.filePath)
                                 : LogLine::backupFailed(now, outcome.database) +
                                       (outcome.reason.empty() ? "" : "：" + outcome.reason);
        context.log.AppendLogLine(line);
    } catch (const std::exception& e) {
        outcome.logError = e.what();
    }
    return line;
}

RunResult runBackups(const BackupRunContext& context) {
    RunResult result;
    const std::vector<std::string> databases = SplitText(context.settings.dblist, ",");
    if (databases.empty())
        return result;
    RunConnection link(context);
    std::optional<std::string> givenUp; // why the connection could not be made; then no more attempts this run
    for (std::size_t index = 0; index < databases.size(); ++index) {
        const std::string& database = databases[index];
        if (context.databaseStarted)
            context.databaseStarted(index, databases.size(), database);
        DatabaseOutcome& outcome = result.outcomes.emplace_back();
        outcome.database = database;
        try {
            if (!givenUp && !link.connected() && !stopRequested(context))
                givenUp = connectWithRetry(link, context);
            // The stamp is taken as each statement is built, so a run past midnight names later files by the new day.
            const std::string stamp = backupFileStamp(context.kind, context.formats, context.clock.now());
            outcome.filePath = backupFilePath(context.settings.dbdirectory, database, stamp);
            std::optional<odbc::Outcome> sent;
            if (!givenUp && !stopRequested(context))
                sent = link.execute(BuildBackupStatement(database, context.settings.dbdirectory, stamp, context.kind),
                                    context);
            if (sent) {
                outcome.reason = statementFailure(*sent);
                outcome.succeeded = outcome.reason.empty();
            }
            // A stop outweighs every other reason: the backup did not fail, it was not let finish.
            if (!outcome.succeeded)
                outcome.reason = stopRequested(context) ? context.stop->reason() : givenUp.value_or(outcome.reason);
        } catch (const std::exception& e) {
            outcome.succeeded = false;
            outcome.reason = stopRequested(context) ? context.stop->reason() : oneLine(e.what());
            link.dropIfDead();
        }
        const std::string line = writeOutcomeLine(context, outcome);
        if (outcome.succeeded && context.databaseSucceeded)
            context.databaseSucceeded();
        if (context.databaseDone)
            context.databaseDone(index, outcome, line);
    }
    link.close();
    return result;
}

} // namespace corvessa
