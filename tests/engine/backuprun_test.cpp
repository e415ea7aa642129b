#include "engine/BackupRun.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Errors.h"
#include "engine/ServerSession.h"
#include "tests/engine/StandInSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

using standin::DatabaseBehaviour;
using Kind = standin::JournalEntry::Kind;
using namespace std::chrono_literals;

/// Year first, "-" between the fields: 2024-1-5.
LocaleFormats dashFormats() {
    LocaleFormats formats;
    formats.dateSeparator = "-";
    formats.shortDatePattern = "yyyy/m/d";
    return formats;
}

TEST(BackupStatement, OrdinaryNamesGiveTheKnownText) {
    EXPECT_EQ(BuildBackupStatement("sales", "D:\\bak\\", "2024-1-5"),
              "backup database [sales] to disk='D:\\bak\\sales_2024-1-5.bak' with noinit,nounload,"
              "name=N'XD_数据库sales备份',noskip,stats=10,noformat");
}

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

    for (std::string BackupSettings::*field :
         {&BackupSettings::dbmode, &BackupSettings::ServerIP, &BackupSettings::dblist, &BackupSettings::dbtime}) {
        BackupSettings incomplete = plan;
        incomplete.*field = "";
        EXPECT_FALSE(BackupSchedule().due(incomplete, formats, at0145));
    }

    BackupSchedule schedule;
    EXPECT_FALSE(schedule.due(plan, formats, at0145.addSecs(-60)));
    EXPECT_TRUE(schedule.due(plan, formats, at0145));
    EXPECT_FALSE(schedule.due(plan, formats, at0145.addSecs(50))) << "a second tick in the same minute";
    EXPECT_FALSE(schedule.due(plan, formats, at0145.addSecs(60)));
    EXPECT_TRUE(schedule.due(plan, formats, at0145.addDays(1)));

    LocaleFormats dotted = formats;
    dotted.timeSeparator = ".";
    EXPECT_FALSE(BackupSchedule().due(plan, dotted, at0145)) << "saved under another time separator";

    // A start time edited by hand names its minute however it is spelled; one that is no time never runs.
    for (const char* spelling : {"1:45", " 01:45 ", "01:45:30", "25:99"}) {
        BackupSettings edited = plan;
        edited.dbtime = spelling;
        EXPECT_EQ(BackupSchedule().due(edited, formats, at0145), std::string(spelling) != "25:99") << spelling;
    }
}

class BackupRunTest : public testing::Test {
protected:
    void start(std::vector<DatabaseBehaviour> databases) {
        server_ = std::make_unique<standin::StandInServer>(test::standInConfig(std::move(databases)));
        settings_ = {"2", test::addressOf(*server_), "sa", "secret", "", "01:45", directory_.path().toStdString() + "/",
                     7};
        session_.setConnectionString(
            BuildConnectionString(LoginKind::SqlServer, settings_.ServerIP, settings_.UserID, settings_.Password));
    }

    /// Runs the databases of `dblist`; returns the log's lines.
    std::vector<std::string> run(const std::string& dblist) {
        settings_.dblist = dblist;
        runBackups(
            {session_, settings_, log_, clock_, formats_, [this] { succeeded_.push_back(log_.readLines().size()); }});
        return log_.readLines();
    }

    std::string fileOf(const std::string& database) const {
        return backupFilePath(settings_.dbdirectory, database, "2024-1-5");
    }

    QTemporaryDir directory_;
    std::unique_ptr<standin::StandInServer> server_;
    BackupSettings settings_;
    ServerSession session_;
    BackupLog log_{directory_.filePath("AutoOrmitane.log").toStdString()};
    FixedClock clock_{QDateTime(QDate(2024, 1, 5), QTime(1, 45, 3))};
    LocaleFormats formats_ = dashFormats();
    std::vector<std::size_t> succeeded_; ///< the number of log lines at each success call
};

TEST_F(BackupRunTest, AFailureDoesNotStopTheNextDatabase) {
    start({{"sales", DatabaseBehaviour::Outcome::Succeed, 300ms}});
    const auto lines = run("nosuch,sales");

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "2024-1-5 1:45:03 数据库（nosuch）备份失败",
                         "2024-1-5 1:45:03 数据库（sales）备份成功，文件保存在：" + fileOf("sales"),
                     }));
    EXPECT_EQ(succeeded_, std::vector<std::size_t>{2}) << "called once, after the success line";
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch),
              (std::vector<std::string>{BuildBackupStatement("nosuch", settings_.dbdirectory, "2024-1-5"),
                                        BuildBackupStatement("sales", settings_.dbdirectory, "2024-1-5")}));
    EXPECT_TRUE(test::journalTexts(*server_, Kind::TransactionRequest).empty()) << "BACKUP runs outside a transaction";
    EXPECT_TRUE(test::journalTexts(*server_, Kind::Attention).empty()) << "every message was read";
    const auto sets = standin::readBackupSets(fileOf("sales"));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].name, "XD_数据库sales备份");
    EXPECT_TRUE(session_.connected());
}

TEST_F(BackupRunTest, UnusualNamesAreBackedUpUnderTheirOwnName) {
    const std::vector<std::string> names{"a]b", "o'brien", "c:d", "x;y", "q?", "销售库", "Sales", "sales"};
    std::vector<DatabaseBehaviour> databases;
    std::string dblist;
    for (const auto& name : names) {
        databases.push_back({name});
        dblist += name + ",";
    }
    start(databases);
    const auto lines = run(dblist);

    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(lines[i], "2024-1-5 1:45:03 数据库（" + names[i] + "）备份成功，文件保存在：" + fileOf(names[i]));
        const auto sets = standin::readBackupSets(fileOf(names[i]));
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].database, names[i]);
        EXPECT_EQ(sets[0].name, "XD_数据库" + names[i] + "备份");
    }
}

TEST_F(BackupRunTest, ADroppedConnectionFailsOneDatabaseAndTheNextReconnects) {
    start({{"fragile", DatabaseBehaviour::Outcome::DropConnection}, {"sales"}});
    const auto lines = run("fragile,sales");

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2024-1-5 1:45:03 数据库（fragile）备份失败");
    EXPECT_EQ(lines[1], "2024-1-5 1:45:03 数据库（sales）备份成功，文件保存在：" + fileOf("sales"));
    EXPECT_EQ(test::journalTexts(*server_, Kind::Login).size(), 2u);
    EXPECT_TRUE(standin::readBackupSets(fileOf("fragile")).empty());
}

TEST_F(BackupRunTest, AnUnreachableServerEndsTheRunWithoutALine) {
    start({{"sales"}});
    server_.reset();
    EXPECT_THROW(run("sales,other"), DataError);
    EXPECT_TRUE(log_.readLines().empty());
    EXPECT_TRUE(succeeded_.empty());
}

TEST_F(BackupRunTest, AListOfCommasSendsNothing) {
    start({{"sales"}});
    EXPECT_TRUE(run(",,").empty());
    EXPECT_TRUE(test::journalTexts(*server_, Kind::Batch).empty());
}

} // namespace
} // namespace corvessa
