/*
 * Checks the backup statement text, the stamps in backup file names, the schedule's
 * once-per-minute rule, and the whole runBackups path against a StandInServer. BackupRunTest
 * starts a server, points settings at it and calls runBackups with a FixedClock at 1:45:03 on 5
 * January 2024. It records the log lines, the success callbacks and every pause asked for, then
 * compares them with the server's journal. Pauses never sleep, so retry behaviour is checked by
 * counting them, and pause_ lets a test act at a chosen pause, such as restarting the server.
 * BackupRunNetworkTest also moves the thread into a network namespace of its own, so port 1433 and
 * nft rules can be used, and it skips the test when that fails.
 */
#include "engine/BackupRun.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Errors.h"
#include "engine/ServerSession.h"
#include "tests/engine/OwnNetwork.h"
#include "tests/engine/StandInSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvessa {
namespace {

using standin::DatabaseBehaviour;
using Kind = standin::JournalEntry::Kind;
using namespace std::chrono_literals;

/// Year first, "-" between the fields: 2024-1-5.
LocaleFormats dashFormats() {
    LocaleFormats formats;
    formats.dateSeparator = "-";
    // The "/" in the pattern is where dateSeparator goes, so 5 January 2024 becomes "2024-1-5",
    // the stamp every expected file name and log line below is built from.
    formats.shortDatePattern = "yyyy/m/d";
    return formats;
}

// A scheduled backup's statement ends in noskip,stats=10,noformat and has no copy_only; compare
// the run-now statement further down.
TEST(BackupStatement, OrdinaryNamesGiveTheKnownText) {
    EXPECT_EQ(BuildBackupStatement("sales", "D:\\bak\\", "2024-1-5"),
              "backup database [sales] to disk='D:\\bak\\sales_2024-1-5.bak' with noinit,nounload,"
              "name=N'XD_数据库sales备份',noskip,stats=10,noformat");
}

// Each case checks one kind of quoting: "]" is doubled inside the brackets, and "'" is doubled
// inside both the disk and name literals. A non-ASCII path makes the disk literal an N'' literal.
// The suffix common to all cases is appended in the loop.
TEST(BackupStatement, NamesAndDirectoriesCannotBreakOutOfTheirQuotes) {
    struct Case {
        std::string database, directory, statement;
    } cases[] = {
        {"a]b", "/b/", "backup database [a]]b] to disk='/b/a]b_d.bak' with noinit,nounload,name=N'XD_数据库a]b备份'"},
        {"o'b", "/b/", "backup database [o'b] to disk='/b/o''b_d.bak' with noinit,nounload,name=N'XD_数据库o''b备份'"},
        {"x", "/it's/", "backup database [x] to disk='/it''s/x_d.bak' with noinit,nounload,name=N'XD_数据库x备份'"},
        {"销售", "/b/",
         "backup database [销售] to disk=N'/b/销售_d.bak' with noinit,nounload,name=N'XD_数据库销售备份'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        EXPECT_EQ(BuildBackupStatement(c.database, c.directory, "d"), c.statement + ",noskip,stats=10,noformat");
    }
}

TEST(BackupStatement, FileNameDatesHaveNoPathSeparators) {
    const QDate day(2024, 1, 5);
    // Every separator that could split a path ("/", "\" or ":") becomes "-", and "." is kept. So
    // "/" gives 2024-1-5 and "." gives 2024.1.5.
    for (const char* separator : {"/", "\\", ":", "-", "."}) {
        LocaleFormats formats = dashFormats();
        formats.dateSeparator = separator;
        SCOPED_TRACE(separator);
        EXPECT_EQ(fileNameDateText(formats, day), *separator == '.' ? "2024.1.5" : "2024-1-5");
    }
    EXPECT_EQ(backupFilePath("D:\\bak\\", "sales", "2024-1-5"), "D:\\bak\\sales_2024-1-5.bak");
}

TEST(BackupSchedule, RunsOncePerMatchingMinute) {
    const LocaleFormats formats = dashFormats();
    BackupSettings plan{"2", "db01", "sa", "", "sales", "01:45", "/b/", 7};
    const QDateTime at0145(QDate(2024, 1, 5), QTime(1, 45, 0, 250));

    // Emptying any one of these four fields means the plan is never due. The plan's Password is
    // already empty and it is still due at 01:45, so a missing password does not block the
    // schedule.
    for (std::string BackupSettings::*field :
         {&BackupSettings::dbmode, &BackupSettings::ServerIP, &BackupSettings::dblist, &BackupSettings::dbtime}) {
        BackupSettings incomplete = plan;
        incomplete.*field = "";
        EXPECT_FALSE(BackupSchedule().due(incomplete, formats, at0145));
    }

    // One schedule object is kept because it remembers the minute it last fired. 01:44 is not due,
    // 01:45:00.250 is due, 01:45:50 is the same minute again, 01:46 has passed, and 01:45 on the
    // next day is due again.
    BackupSchedule schedule;
    EXPECT_FALSE(schedule.due(plan, formats, at0145.addSecs(-60)));
    EXPECT_TRUE(schedule.due(plan, formats, at0145));
    EXPECT_FALSE(schedule.due(plan, formats, at0145.addSecs(50))) << "a second tick in the same minute";
    EXPECT_FALSE(schedule.due(plan, formats, at0145.addSecs(60)));
    EXPECT_TRUE(schedule.due(plan, formats, at0145.addDays(1)));

    LocaleFormats dotted = formats;
    // The saved "01:45" no longer reads as a time under a "." separator, so nothing is due.
    dotted.timeSeparator = ".";
    EXPECT_FALSE(BackupSchedule().due(plan, dotted, at0145)) << "saved under another time separator";

    // A start time edited by hand names its minute however it is spelled; one that is no time never runs.
    for (const char* spelling : {"1:45", " 01:45 ", "01:45:30", "25:99"}) {
        BackupSettings edited = plan;
        edited.dbtime = spelling;
        // Padding, surrounding spaces and seconds do not matter: "01:45:30" still names minute
        // 01:45. "25:99" is out of range and is never due.
        EXPECT_EQ(BackupSchedule().due(edited, formats, at0145), std::string(spelling) != "25:99") << spelling;
    }
}

TEST(BackupStatement, ARunNowWritesAFileOfItsOwnAsACopyOnlyBackup) {
    const LocaleFormats formats = dashFormats();
    const QDateTime at(QDate(2024, 1, 5), QTime(1, 45, 3));
    // A scheduled stamp is the date alone. A run-now stamp appends the time as _HHMMSS on a
    // 24-hour, zero-padded clock, so 23:05:09 gives _230509. Its statement adds copy_only, so it
    // does not break the scheduled backup chain.
    EXPECT_EQ(backupFileStamp(BackupKind::Scheduled, formats, at), "2024-1-5");
    EXPECT_EQ(backupFileStamp(BackupKind::Now, formats, at), "2024-1-5_014503");
    EXPECT_EQ(backupFileStamp(BackupKind::Now, formats, QDateTime(QDate(2024, 12, 31), QTime(23, 5, 9))),
              "2024-12-31_230509");
    EXPECT_EQ(BuildBackupStatement("sales", "D:\\bak\\", "2024-1-5_014503", BackupKind::Now),
              "backup database [sales] to disk='D:\\bak\\sales_2024-1-5_014503.bak' with noinit,nounload,"
              "name=N'XD_数据库sales备份',noskip,stats=10,noformat,copy_only");
}

class BackupRunTest : public testing::Test {
protected:
    void start(std::vector<DatabaseBehaviour> databases) { startWith(test::standInConfig(std::move(databases))); }
    // Each call builds a new server, and the unique_ptr destroys the previous one, and it resets
    // settings_ entirely. Tests that change ServerIP, Encrypt or CAFile must therefore do so after
    // calling this.
    void startWith(standin::Config config) {
        server_ = std::make_unique<standin::StandInServer>(std::move(config));
        settings_ = {"2", test::addressOf(*server_), "sa", "secret", "", "01:45", directory_.path().toStdString() + "/",
                     7};
    }

    /// Runs the databases of `dblist`; returns the log's lines. Pauses return at once unless `pause_` says otherwise.
    std::vector<std::string> run(const std::string& dblist, BackupKind kind = BackupKind::Scheduled) {
        // dblist is written here rather than in startWith so that loops over cases can reuse one
        // setup.
        settings_.dblist = dblist;
        // runBackups gets the fixture's log, clock and formats. databaseSucceeded records how many
        // log lines existed at the moment of the call, which shows whether the callback came
        // before or after the success line was written.
        result_ = runBackups({.settings = settings_,
                              .log = log_,
                              .clock = clock_,
                              .formats = formats_,
                              .kind = kind,
                              .databaseSucceeded = [this] { succeeded_.push_back(log_.readLines().size()); },
                              .pause =
                                  [this](std::chrono::milliseconds duration) {
                                      // The pause itself does not sleep. Only its requested length
                                      // is kept, so a minute of retries finishes in moments.
                                      pauses_.push_back(duration);
                                      if (pause_)
                                          pause_();
                                  },
                              .reconnect = policy_});
        // The returned lines are read back from the log file, so a log that could not be written
        // yields an empty vector.
        return log_.readLines();
    }

    std::string fileOf(const std::string& database) const {
        // Built with the date-only stamp, so this is a scheduled backup's path. Run-now files must
        // be named separately.
        return backupFilePath(settings_.dbdirectory, database, "2024-1-5");
    }
    std::string statementOf(const std::string& database) const {
        return BuildBackupStatement(database, settings_.dbdirectory, "2024-1-5");
    }
    static std::string succeededLine(const std::string& database, const std::string& file) {
        // The fixed clock's 01:45:03 is written as "1:45:03": the hour has no leading zero under
        // dashFormats.
        return "2024-1-5 1:45:03 数据库（" + database + "）备份成功，文件保存在：" + file;
    }
    std::string succeededLine(const std::string& database) const { return succeededLine(database, fileOf(database)); }
    static std::string failedLine(const std::string& database, const std::string& reason) {
        return "2024-1-5 1:45:03 数据库（" + database + "）备份失败：" + reason;
    }

    // Declared before log_ because log_'s path is taken from this folder, and members are
    // constructed in declaration order. The backups are written into the same folder.
    QTemporaryDir directory_;
    std::unique_ptr<standin::StandInServer> server_;
    BackupSettings settings_;
    BackupLog log_{directory_.filePath("AutoOrmitane.log").toStdString()};
    FixedClock clock_{QDateTime(QDate(2024, 1, 5), QTime(1, 45, 3))};
    LocaleFormats formats_ = dashFormats();
    // Default-constructed, so runs use the policy's own defaults unless a test assigns one, as the
    // silent-server test does.
    ReconnectPolicy policy_;
    std::function<void()> pause_;                   ///< what a pause does besides being counted
    std::vector<std::chrono::milliseconds> pauses_; ///< every pause the run asked for
    RunResult result_;
    std::vector<std::size_t> succeeded_; ///< the number of log lines at each success call
};

const std::string Unreachable = "无法连接服务器（Unable to connect: Adaptive Server is unavailable or does not exist）";
const std::string NoSuchDatabase = "Database 'nosuch' does not exist. Make sure that the name is entered correctly.";

TEST_F(BackupRunTest, EachDatabaseEndsInOneLineAndAFailureNamesTheServersReason) {
    // "nosuch" is absent from the server's catalogue, so its failure carries the server's own
    // error text unchanged. "locked" fails when the server cannot open the file.
    start({{"sales", DatabaseBehaviour::Outcome::Succeed, 300ms},
           {"locked", DatabaseBehaviour::Outcome::UnwritableDirectory}});
    const auto lines = run("nosuch,sales,locked");

    EXPECT_EQ(lines, (std::vector<std::string>{
                         failedLine("nosuch", NoSuchDatabase),
                         succeededLine("sales"),
                         failedLine("locked", "Cannot open backup device '" + fileOf("locked") +
                                                  "'. Operating system error 5(Access is denied.)."),
                     }));
    // Only "sales" succeeds, and the log held two lines when the callback ran, so the callback
    // follows the success line.
    EXPECT_EQ(succeeded_, std::vector<std::size_t>{2}) << "called once, after the success line";
    ASSERT_EQ(result_.outcomes.size(), 3u);
    EXPECT_EQ(result_.failures(), 2);
    EXPECT_EQ(result_.outcomes[0].reason, NoSuchDatabase);
    EXPECT_TRUE(result_.outcomes[1].succeeded);
    EXPECT_EQ(result_.outcomes[1].reason, "");
    EXPECT_EQ(result_.outcomes[1].filePath, fileOf("sales"));
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch),
              (std::vector<std::string>{statementOf("nosuch"), statementOf("sales"), statementOf("locked")}));
    EXPECT_EQ(test::journalTexts(*server_, Kind::Login).size(), 1u) << "one connection for the whole run";
    EXPECT_TRUE(test::journalTexts(*server_, Kind::TransactionRequest).empty()) << "BACKUP runs outside a transaction";
    EXPECT_TRUE(test::journalTexts(*server_, Kind::Attention).empty()) << "every message was read";
    // Disconnect arrives asynchronously, so it is waited for instead of being read from the
    // journal at once.
    EXPECT_TRUE(server_->waitFor(Kind::Disconnect, "", 5s)) << "the run closes its connection";
    const auto sets = standin::readBackupSets(fileOf("sales"));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].name, "XD_数据库sales备份");
}

TEST_F(BackupRunTest, UnusualNamesAreBackedUpUnderTheirOwnName) {
    // The names cover brackets, quotes, ":", ";", "?", non-ASCII text and two names that differ
    // only in case. Each must reach the server and the file name intact.
    const std::vector<std::string> names{"a]b", "o'brien", "c:d", "x;y", "q?", "销售库", "Sales", "sales"};
    std::vector<DatabaseBehaviour> databases;
    std::string dblist;
    for (const auto& name : names) {
        databases.push_back({name});
        // The list ends with a trailing comma. The size check below shows that the empty last
        // entry produces no line.
        dblist += name + ",";
    }
    start(databases);
    const auto lines = run(dblist);

    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(lines[i], succeededLine(names[i]));
        const auto sets = standin::readBackupSets(fileOf(names[i]));
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].database, names[i]);
        EXPECT_EQ(sets[0].name, "XD_数据库" + names[i] + "备份");
    }
}

/// Settings given in memory: the plan is as long as it is, and every database of it is backed up.
TEST_F(BackupRunTest, ALongPlanRunsWhole) {
    std::vector<DatabaseBehaviour> databases;
    std::string dblist;
    for (int i = 1; i <= 200; ++i) {
        databases.push_back({"warehouse_inventory_and_sales_history_of_region_" + std::to_string(i)});
        dblist += databases.back().name + ",";
    }
    // Each name is 48 characters plus 1 to 3 digits plus a comma, so 200 of them total 9800 + 492
    // = 10292 characters. The plan is therefore well past 10000.
    ASSERT_GT(dblist.size(), 10000u);
    start(databases);
    const auto lines = run(dblist);

    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(lines[i], succeededLine(databases[i].name));
    EXPECT_EQ(result_.failures(), 0);
}

TEST_F(BackupRunTest, ARunNowBacksUpIntoFilesOfItsOwn) {
    start({{"sales"}});
    // A run now writes to the file with the time in its name and leaves the scheduled file for
    // that date uncreated.
    const std::string file = backupFilePath(settings_.dbdirectory, "sales", "2024-1-5_014503");
    EXPECT_EQ(run("sales", BackupKind::Now), std::vector<std::string>{succeededLine("sales", file)});
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch),
              std::vector<std::string>{
                  BuildBackupStatement("sales", settings_.dbdirectory, "2024-1-5_014503", BackupKind::Now)});
    EXPECT_EQ(standin::readBackupSets(file).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(fileOf("sales")));
}

TEST_F(BackupRunTest, ALogThatCannotBeWrittenDoesNotStopTheBackups) {
    start({{"sales"}, {"hr"}});
    // The "missing" subfolder is never created, so every write to the log fails.
    log_ = BackupLog(directory_.filePath("missing/AutoOrmitane.log").toStdString());
    EXPECT_TRUE(run("sales,hr").empty());
    ASSERT_EQ(result_.outcomes.size(), 2u);
    for (const auto& outcome : result_.outcomes) {
        SCOPED_TRACE(outcome.database);
        EXPECT_TRUE(outcome.succeeded);
        // Each outcome still counts as succeeded while keeping the log error beside it, and the
        // callback below still fires for both.
        EXPECT_FALSE(outcome.logError.empty());
        EXPECT_EQ(standin::readBackupSets(outcome.filePath).size(), 1u);
    }
    EXPECT_EQ(succeeded_.size(), 2u);
}

TEST_F(BackupRunTest, AListOfCommasSendsNothing) {
    start({{"sales"}});
    // Splitting ",," yields only empty names, so no outcome exists and the server is never
    // contacted.
    EXPECT_TRUE(run(",,").empty());
    EXPECT_TRUE(result_.outcomes.empty());
    EXPECT_TRUE(server_->journal().empty()) << "not even a login";
}

// --- the connection ---

/// The run works on a connection of its own: the window's session, stale after a restart of the server while the
/// program sat idle, decides nothing.
TEST_F(BackupRunTest, ARestartWhileIdleDoesNotStopTheNextRun) {
    start({{"sales"}, {"hr"}});
    // The window's session is opened before the restart and is left open. The run must not depend
    // on it.
    ServerSession window;
    window.setConnectionString(BuildConnectionString(LoginKind::SqlServer, settings_.ServerIP, "sa", "secret"));
    window.open();
    EXPECT_EQ(run("sales,hr"), (std::vector<std::string>{succeededLine("sales"), succeededLine("hr")}));

    server_->stop();
    server_->start();
    // The log is removed so that only the second run's lines are compared.
    std::filesystem::remove(log_.path());
    EXPECT_EQ(run("sales,hr"), (std::vector<std::string>{succeededLine("sales"), succeededLine("hr")}));
    // The second run opens a fresh connection that succeeds on its first attempt, so no reconnect
    // pause is asked for.
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(window.connected()) << "the window's session is the window's";
}

/// Refusals are not tried again: a repeated failed login can lock an account.
TEST_F(BackupRunTest, ALoginThatCannotSucceedFailsEveryDatabaseAtOnce) {
    struct Case {
        const char* name;
        std::function<void(BackupSettings&)> change;
        std::string reason;
        bool connects = false; ///< whether the server is reached at all
    } cases[] = {
        {"wrong password", [](BackupSettings& s) { s.Password = "wrong"; }, "Login failed for user 'sa'.", true},
        {"unknown user", [](BackupSettings& s) { s.UserID = "backup"; }, "Login failed for user 'backup'.", true},
        {"port out of range", [](BackupSettings& s) { s.ServerIP = "127.0.0.1,70000"; },
         "The port in the server address \"127.0.0.1,70000\" must be a number from 1 to 65535"},
        {"value the driver cannot carry", [](BackupSettings& s) { s.Password = "a};b"; },
         "The password contains \"};\" or \"}}\", which the FreeTDS driver cannot pass on; please change it"},
        {"no login name", [](BackupSettings& s) { s.UserID = ""; }, "SQL Server 登录名为空，请填写登录名"},
        {"an Encrypt the program does not know", [](BackupSettings& s) { s.Encrypt = "optional"; },
         "设置文件 [dbclient] 中 Encrypt=optional 无效：只能是 require（默认）或 "
         "request。在改正之前，程序不连接服务器。"},
    };
    // For the two login failures the server is reached (connects is true). The other four cases
    // are rejected from the settings alone, before any PreLogin is sent.
    start({{"sales"}, {"hr"}, {"crm"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, journal and pauses are cleared, and settings_ is restored after each run, so one
        // case cannot leak into the next.
        std::filesystem::remove(log_.path());
        server_->clearJournal();
        pauses_.clear();
        const BackupSettings saved = settings_;
        c.change(settings_);
        const auto lines = run("sales,hr,crm");
        settings_ = saved;

        EXPECT_EQ(lines, (std::vector<std::string>{failedLine("sales", c.reason), failedLine("hr", c.reason),
                                                   failedLine("crm", c.reason)}));
        EXPECT_EQ(result_.failures(), 3);
        EXPECT_TRUE(pauses_.empty());
        // At most one failed login reaches the server, however many databases the plan holds.
        EXPECT_LE(test::journalTexts(*server_, Kind::LoginFailed).size(), 1u) << "one attempt at most";
        EXPECT_TRUE(test::journalTexts(*server_, Kind::Batch).empty());
        EXPECT_EQ(test::journalTexts(*server_, Kind::PreLogin).empty(), !c.connects);
    }
}

TEST_F(BackupRunTest, ByDefaultBackupsRunInAnEncryptedSession) {
    start({{"sales"}, {"销售库"}});
    // startWith never sets Encrypt, so this is the default value of BackupSettings.
    EXPECT_EQ(settings_.Encrypt, "require");
    EXPECT_EQ(run("sales,销售库"), (std::vector<std::string>{succeededLine("sales"), succeededLine("销售库")}));
    EXPECT_EQ(test::loginEncryptions(*server_), std::vector<standin::Encryption>{standin::Encryption::WholeSession});
}

/// A server that cannot encrypt, or whose certificate fails the checks asked for, never receives the login: every
/// database of the plan fails at once with the reason, and the attempt is not repeated.
TEST_F(BackupRunTest, EncryptionFailuresFailEveryDatabaseWithTheReasonAndSendNoLogin) {
    // The temporary folder and both PEM files live until the end of the test.
    const test::AuthorityFiles authorities;
    struct Case {
        std::string name;
        standin::Encryption server;
        bool byName;
        std::string caFile, reason;
    } cases[] = {
        {"no encryption", standin::Encryption::None, false, "", test::NotEncrypting},
        {"another authority", standin::Encryption::LoginOnly, true, authorities.foreign, test::Untrusted},
        {"address not in the certificate", standin::Encryption::LoginOnly, false, authorities.trusted,
         test::NameMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_.path());
        pauses_.clear();
        // A server per case, because the encryption it offers is part of its config.
        standin::Config config = test::standInConfig({{"sales"}, {"销售库"}});
        config.encryption = c.server;
        startWith(config);
        if (c.byName)
            settings_.ServerIP = test::nameAddressOf(*server_);
        settings_.CAFile = c.caFile;
        EXPECT_EQ(run("sales,销售库"),
                  (std::vector<std::string>{failedLine("sales", c.reason), failedLine("销售库", c.reason)}));
        EXPECT_TRUE(test::loginEncryptions(*server_).empty()) << "a login was sent";
        EXPECT_EQ(test::journalTexts(*server_, Kind::PreLogin).size(), 2u) << "the driver's attempt and the probe";
        EXPECT_TRUE(pauses_.empty());
    }
}

TEST_F(BackupRunTest, VerifiedOrMerelyAskedForEncryptionBacksUp) {
    const test::AuthorityFiles authorities;
    using standin::Encryption;
    struct Case {
        std::string name;
        Encryption server;
        std::string Encrypt, CAFile;
        Encryption login;
    } cases[] = {
        {"verified", Encryption::LoginOnly, "require", authorities.trusted, Encryption::WholeSession},
        {"asked for, from a server without it", Encryption::None, "request", "", Encryption::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_.path());
        standin::Config config = test::standInConfig({{"sales"}, {"销售库"}});
        config.encryption = c.server;
        startWith(config);
        settings_.ServerIP = test::nameAddressOf(*server_);
        settings_.Encrypt = c.Encrypt;
        settings_.CAFile = c.CAFile;
        EXPECT_EQ(run("sales,销售库"), (std::vector<std::string>{succeededLine("sales"), succeededLine("销售库")}));
        EXPECT_EQ(test::loginEncryptions(*server_), std::vector<Encryption>{c.login});
    }
}

TEST_F(BackupRunTest, AnIntegratedLoginWithoutAKerberosTicketFailsAtOnce) {
    start({{"sales"}});
    // dbmode "1" selects the integrated login.
    settings_.dbmode = "1";
    QTemporaryDir dir;
    const auto files = standin::writeKerberosFiles(dir.path().toStdString(), server_->port());
    setenv("KRB5_CONFIG", files.config.c_str(), 1);
    // The credential cache points at a file that does not exist in the same folder, so no ticket
    // can be found.
    setenv("KRB5CCNAME", ("FILE:" + (files.cache.parent_path() / "missing").string()).c_str(), 1);
    const auto lines = run("sales");
    // The variables are process-wide, so they are removed right after the run and later tests do
    // not inherit them.
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5CCNAME");

    EXPECT_EQ(lines,
              std::vector<std::string>{failedLine(
                  "sales", std::string("无法连接服务器（Adaptive Server connection failed; ") + KerberosHint + "）")});
    // A missing ticket is not retried, so there are no pauses.
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(BackupRunTest, AnUnreachableServerIsTriedEveryFiveSecondsForAMinuteThenEveryDatabaseFails) {
    start({{"sales"}});
    server_->stop();
    // "hr" is not on the server at all. It still fails with the same unreachable reason, because
    // the connection is never made.
    const auto lines = run("sales,hr");

    EXPECT_EQ(lines, (std::vector<std::string>{failedLine("sales", Unreachable), failedLine("hr", Unreachable)}));
    // Attempts at 0, 5, ... 60 s; whether the last fits depends on the milliseconds the attempts took.
    EXPECT_GE(pauses_.size(), 11u);
    EXPECT_LE(pauses_.size(), 12u);
    for (const auto pause : pauses_)
        EXPECT_EQ(pause, 5000ms);
    EXPECT_TRUE(succeeded_.empty());
}

TEST_F(BackupRunTest, AServerThatComesBackWithinTheMinuteIsUsed) {
    start({{"sales"}, {"hr"}});
    server_->stop();
    // The server comes back during the third pause, so the fourth attempt connects and both
    // databases succeed.
    pause_ = [this] {
        if (pauses_.size() == 3)
            server_->start();
    };
    EXPECT_EQ(run("sales,hr"), (std::vector<std::string>{succeededLine("sales"), succeededLine("hr")}));
    EXPECT_EQ(pauses_.size(), 3u);
}

/// A server that accepts the connection and never answers: each attempt ends at the login time-out.
TEST_F(BackupRunTest, ASilentServerFailsAtTheLoginTimeOutOfEachAttempt) {
    standin::Config config = test::standInConfig({{"sales"}});
    config.silentLogin = true;
    startWith(config);
    // By the expectation message below, this policy allows attempts at 0, 6 and 12 s of counted
    // time, with two pauses between them.
    policy_ = {5000ms, 13000ms, 1};
    const auto started = std::chrono::steady_clock::now();
    const auto lines = run("sales");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(lines, std::vector<std::string>{failedLine("sales", "无法连接服务器（Timeout expired）")});
    EXPECT_EQ(pauses_.size(), 2u) << "attempts at 0, 6 and 12 s of counted time";
    // The pauses do not sleep, so the wall time measured is spent in the attempts waiting on the
    // silent server.
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 6.0);
}

TEST_F(BackupRunTest, ADroppedConnectionFailsOneDatabaseAndTheNextReconnects) {
    start({{"fragile", DatabaseBehaviour::Outcome::DropConnection}, {"sales"}});
    const auto lines = run("fragile,sales");

    EXPECT_EQ(lines,
              (std::vector<std::string>{failedLine("fragile", "与服务器的连接中断（Unexpected EOF from the server）"),
                                        succeededLine("sales")}));
    // The dropped database's connection is not reused: the next database logs in again.
    EXPECT_EQ(test::journalTexts(*server_, Kind::Login).size(), 2u);
    EXPECT_TRUE(standin::readBackupSets(fileOf("fragile")).empty());
}

/// The server stops while the first of three databases is being backed up and is back a few seconds later.
TEST_F(BackupRunTest, ARestartDuringABackupFailsThatDatabaseOnly) {
    start({{"first", DatabaseBehaviour::Outcome::Succeed, 5s}, {"second"}, {"third"}});
    std::thread restart([this] {
        if (server_->waitFor(Kind::Batch, statementOf("first"), 10s)) {
            std::this_thread::sleep_for(1s); // some progress has been sent
            server_->stop();
        }
    });
    // The stop must have happened before the server starts again, so the first reconnect pause
    // joins the thread before restarting the server.
    pause_ = [&] {
        restart.join();
        server_->start();
    };
    const auto lines = run("first,second,third");
    // If the run never paused, the thread is still joinable, and destroying a joinable std::thread
    // terminates the program.
    if (restart.joinable())
        restart.join();

    EXPECT_EQ(lines,
              (std::vector<std::string>{failedLine("first", "与服务器的连接中断（Unexpected EOF from the server）"),
                                        succeededLine("second"), succeededLine("third")}));
    // A single pause means the reconnect for "second" succeeded after one wait. "third" reused
    // that connection.
    EXPECT_EQ(pauses_.size(), 1u);
    EXPECT_TRUE(standin::readBackupSets(fileOf("first")).empty());
}

// --- in a network namespace of its own: the default port, and packets that vanish ---

/// Waits until every connection of this network namespace to `port` has all its data acknowledged, reading the
/// kernel's table of TCP sockets (the tx_queue column of /proc/thread-self/net/tcp).
bool clientHasNothingUnsent(std::uint16_t port, std::chrono::milliseconds timeout) {
    char remote[16];
    // /proc/net/tcp shows ports as four uppercase hex digits after a colon, so 1433 becomes
    // ":0599".
    std::snprintf(remote, sizeof remote, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        std::ifstream table("/proc/thread-self/net/tcp");
        std::string line;
        std::getline(table, line); // the header
        bool found = false, unsent = false;
        // Each row holds a slot, the local and remote addresses, the state, and "tx:rx" queue
        // sizes in hex. Matching on the remote port selects the client's sockets and leaves out
        // the server's own.
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, peer, state, queues;
            fields >> slot >> local >> peer >> state >> queues;
            if (peer.size() > 5 && peer.compare(peer.size() - 5, 5, remote) == 0) {
                found = true;
                unsent = unsent || queues.substr(0, queues.find(':')) != "00000000";
            }
        }
        // Success needs at least one matching socket and a zero tx queue on every one of them. The
        // do-while makes at least one pass even with a zero timeout, and polling runs every 10 ms
        // until the deadline.
        if (found && !unsent)
            return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class BackupRunNetworkTest : public BackupRunTest {
protected:
    // network_ is a member, so by SetUp the thread has already entered the namespace. The server
    // is only created later in the test body, so it listens inside the namespace.
    void SetUp() override {
        if (!network_.unavailable().empty())
            GTEST_SKIP() << network_.unavailable();
    }

    /// A stand-in on 127.0.0.1:1433 and the address typed without a port.
    void startOnDefaultPort(std::vector<DatabaseBehaviour> databases) {
        standin::Config config = test::standInConfig(std::move(databases));
        // Port 1433 is free only because the namespace holds nothing else.
        config.port = 1433;
        startWith(config);
        settings_.ServerIP = "127.0.0.1";
    }

    test::OwnNetwork network_;
};

TEST_F(BackupRunNetworkTest, AnAddressWithoutAPortReachesPort1433) {
    startOnDefaultPort({{"sales"}});
    EXPECT_EQ(run("sales"), std::vector<std::string>{succeededLine("sales")});
}

/// The server's packets stop arriving in the middle of a backup while both kernels keep their sockets (as when a
/// cable is pulled or a firewall starts dropping): the driver's keepalive (idle 40 s, then 9 probes 2 s apart) ends
/// the statement. The other databases find the server unreachable and fail with that reason.
TEST_F(BackupRunNetworkTest, ASilentlyDeadLinkEndsWithinTheKeepaliveBound) {
    // nft runs as a child process, which stays in the test's namespace.
    if (!test::OwnNetwork::run("nft --version >/dev/null 2>&1"))
        GTEST_SKIP() << "nft is not installed (scripts/install-deps installs nftables)";
    startOnDefaultPort({{"big", DatabaseBehaviour::Outcome::Succeed, 100s}});
    std::chrono::steady_clock::time_point cut;
    std::thread silence([&] {
        ASSERT_TRUE(server_->waitFor(Kind::Batch, statementOf("big"), 10s));
        // Only once the server has acknowledged the statement does the client wait with nothing to send; unsent
        // data would be retransmitted for many minutes (tcp_retries2) before the keepalive could act.
        ASSERT_TRUE(clientHasNothingUnsent(1433, 5s));
        // On loopback, both directions pass the input hook. Dropping source port 1433 and
        // destination port 1433 therefore silences the connection both ways, while both ends keep
        // their sockets open.
        ASSERT_TRUE(test::OwnNetwork::run("nft -f - <<'EOF'\n"
                                          "table inet silence {\n"
                                          "  chain input {\n"
                                          "    type filter hook input priority 0; policy accept;\n"
                                          "    tcp sport 1433 drop\n"
                                          "    tcp dport 1433 drop\n"
                                          "  }\n"
                                          "}\n"
                                          "EOF"));
        // Stamped once the rules are loaded, so the measured time starts when packets stop.
        cut = std::chrono::steady_clock::now();
    });
    const auto lines = run("big");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    silence.join();

    EXPECT_EQ(lines, std::vector<std::string>{failedLine("big", "与服务器的连接中断（Unknown error）")});
    // 40 s of idle time plus 9 probes 2 s apart gives about 58 s. The bounds of 40 and 65 s leave
    // room for scheduling while still ruling out the far longer retransmission timeout.
    EXPECT_GT(seconds, 40.0) << "ended by the keepalive, not by something quicker";
    EXPECT_LT(seconds, 65.0);
}

} // namespace
} // namespace corvessa
