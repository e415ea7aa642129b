#include "tests/shell/FormFixture.h"

#include "core/BackupLog.h"
#include "core/DateTimeText.h"
#include "engine/BackupRun.h"
#include "engine/MinuteTimer.h"
#include "engine/MissedRuns.h"
#include "shell/TrayStatus.h"
#include "tests/standin/StandIn.h"
#include "tests/support/Environment.h"

#include <QAction>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTimeEdit>

#include <ctime>

namespace corvessa::test {
namespace {

using standin::DatabaseBehaviour;
using standin::JournalEntry;

// Matches only batches that begin a backup statement, so the catalogue query and the login and
// disconnect entries stay out; batches() and RunningClock both count on this.
bool isBackup(const JournalEntry& entry) {
    return entry.kind == JournalEntry::Kind::Batch && entry.text.starts_with("backup database");
}

/// A notice as the tray icon showed it.
struct Notice {
    QString title, text;
};

/// The window over a plan of two databases at 01:45, in New York's zone: its clocks go forward on 2026-03-08 at 02:00
/// and back on 2026-11-01 at 02:00.
class ScheduleTest : public FormTest {
protected:
    // The base setup runs first, then TZ is set; tzset() makes the C library re-read the variable
    // so that local conversions in this process use New York's rules.
    void SetUp() override {
        FormTest::SetUp();
        zone_.emplace();
        zone_->set("TZ", "America/New_York");
        ::tzset();
    }
    // The zone is dropped after the base teardown, and tzset() follows so the C library's zone is
    // re-read from the variable as it then stands.
    void TearDown() override {
        FormTest::TearDown();
        zone_.reset();
        ::tzset();
    }

    /// A moment of the local clock outside the changes of the clocks.
    static QDateTime local(int year, int month, int day, int hour, int minute, int second = 0) {
        // The QDateTime is read in the process's local zone. Inside a gap or a repeated hour that
        // reading is ambiguous, so the nights when the clocks change use utc() instead.
        return localDateTimeAt(QDateTime(QDate(year, month, day), QTime(hour, minute, second)).toMSecsSinceEpoch());
    }
    /// A moment given in UTC, as the local clock shows it.
    static QDateTime utc(int year, int month, int day, int hour, int minute) {
        // Gives the DST nights an exact instant: for example, utc(2026, 11, 1, 5, 30) is 01:30 EDT
        // and utc(2026, 11, 1, 6, 30) is 01:30 EST, the same local minute one hour apart.
        return localDateTimeAt(QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toMSecsSinceEpoch());
    }

    /// Saves a login (the stand-in's, or an address nobody answers) and the plan; `lastRun` empty leaves it out.
    void savePlan(const std::string& dblist, QTime time, const std::optional<QDateTime>& lastRun) {
        writeSetting("dbclient", "dbmode", "2");
        writeSetting("dbclient", "ServerIP", server ? "127.0.0.1," + std::to_string(server->port()) : "127.0.0.1,1");
        writeSetting("dbclient", "UserID", "sa");
        writeSetting("dbclient", "Password", "secret");
        writeSetting("dbbackup", "dblist", dblist);
        writeSetting("dbbackup", "dbtime", startTimeText(formats, time));
        writeSetting("dbbackup", "dbdirectory", dir.path().toStdString() + "/");
        writeSetting("dbbackup", "deleterangeday", "0");
        // Without lastRun no key is written, so the window starts from a file that never had one
        // (see the test that follows).
        if (lastRun)
            writeSetting("dbbackup", "lastrun", lastRunText(*lastRun));
    }
    void startServer(std::vector<DatabaseBehaviour> databases) {
        standin::Config config;
        config.databases = std::move(databases);
        config.logins = {{"sa", "secret"}};
        server = std::make_unique<standin::StandInServer>(config);
    }

    // The notice list is cleared and connected after open(), so it holds only the notices this
    // window shows from then on.
    TForm1& openWatched(const Clock* other = nullptr) {
        TForm1& window = open(other);
        notices.clear();
        QObject::connect(window.TrayStatus1, &TrayStatus::noticeShown,
                         [this](const QString& title, const QString& text) {
                             notices.push_back({title, text});
                         });
        return window;
    }
    void tick(TForm1& window) {
        emit window.Timer1->tick();
        // The handler is invoked through the event loop, so the signal alone would leave nothing
        // to check until events are processed.
        QCoreApplication::processEvents(); // the handler runs from the event loop
    }

    std::vector<std::string> logLines() const { return BackupLog(directory() / LogFileName).readLines(); }
    /// The missed-run lines of the log, each from its fixed text on.
    std::vector<std::string> missedLines() const {
        std::vector<std::string> found;
        for (const std::string& line : logLines())
            if (const auto at = line.find("定时备份未执行"); at != std::string::npos)
                found.push_back(line.substr(at));
        return found;
    }
    std::string missed(const QDate& day, QTime time = QTime(1, 45)) const {
        // For example, missed(QDate(2026, 6, 11)) builds the line for the 11th at 01:45 in the
        // system's date and time formats.
        return "定时备份未执行（计划时间：" + dateText(formats, day) + " " + startTimeText(formats, time) + "）";
    }
    /// The backup statements the stand-in received (the catalogue query left out).
    std::vector<std::string> batches() const {
        std::vector<std::string> texts;
        for (const JournalEntry& entry : server->journal())
            if (isBackup(entry))
                texts.push_back(entry.text);
        return texts;
    }

    // The expected texts are built with the same system formats the window uses, so the
    // comparisons hold in any locale.
    const LocaleFormats formats = LocaleFormats::system();
    std::unique_ptr<standin::StandInServer> server;
    std::vector<Notice> notices;

private:
    // Held in an optional so SetUp can create it and TearDown can drop it at a chosen point.
    std::optional<Environment> zone_;
};

TEST_F(ScheduleTest, StartsAfterDaysOffLogEachMissedDayOnce) {
    // Last run at 06-10 01:45 and opening at 06-11 09:00 misses one day, and lastrun moves to that
    // day's 01:45, so a second start on the same day adds no line. Five days later at 06-16 08:00,
    // the days 12 to 16 are added after the 11th, which makes six lines.
    savePlan("sales,hr", QTime(1, 45), local(2026, 6, 10, 1, 45));
    clock.set(local(2026, 6, 11, 9, 0)); // the day after, past the minute
    open();
    EXPECT_EQ(missedLines(), std::vector<std::string>{missed(QDate(2026, 6, 11))});
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(local(2026, 6, 11, 1, 45)));

    clock.set(local(2026, 6, 11, 23, 0)); // a second start the same day
    open();
    EXPECT_EQ(missedLines().size(), 1u);

    clock.set(local(2026, 6, 16, 8, 0)); // five days off
    open();
    EXPECT_EQ(missedLines(), (std::vector<std::string>{missed(QDate(2026, 6, 11)), missed(QDate(2026, 6, 12)),
                                                       missed(QDate(2026, 6, 13)), missed(QDate(2026, 6, 14)),
                                                       missed(QDate(2026, 6, 15)), missed(QDate(2026, 6, 16))}));
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(local(2026, 6, 16, 1, 45)));
}

TEST_F(ScheduleTest, AFileWithoutLastRunGetsThePresentMinuteAndMissesNothing) {
    savePlan("sales", QTime(1, 45), std::nullopt);
    clock.set(local(2026, 6, 11, 9, 0, 30));
    TForm1& window = openWatched();
    // 09:00:30 EDT is 13:00:30 UTC; the stored value keeps the minute in UTC and drops the
    // seconds.
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), "2026-06-11T13:00Z");
    clock.set(local(2026, 6, 11, 9, 1));
    tick(window);
    EXPECT_TRUE(logLines().empty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(ScheduleTest, SavingANewPlanAfterTheMinuteMissesNothing) {
    savePlan("sales", QTime(23, 0), local(2026, 6, 10, 23, 0));
    clock.set(local(2026, 6, 11, 9, 0));
    TForm1& window = openWatched();
    window.PerDateTime->setTime(QTime(1, 45));
    window.Edit5->setText("7");
    // Saving a plan sets lastrun to the present moment. Today's 01:45 has already passed, so it
    // counts as done, and the old 23:00 is no longer planned, so the tick at 23:30 logs nothing
    // either.
    window.Button1Click();
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(clock.now()));

    clock.set(local(2026, 6, 11, 9, 1));
    tick(window);
    clock.set(local(2026, 6, 11, 23, 30));
    tick(window);
    EXPECT_TRUE(missedLines().empty()) << "01:45 passed before the plan was saved, 23:00 is no longer planned";
    EXPECT_TRUE(notices.empty());
}

TEST_F(ScheduleTest, AClockJumpOverTheMinuteLogsItMissedAndStartsNoBackup) {
    struct Jump {
        const char* name;
        QDateTime lastRun, before, after;
        QTime time;
        QDate missedDay;
    } jumps[] = {
        {"suspended over the minute", local(2026, 6, 10, 1, 45), local(2026, 6, 11, 1, 40), local(2026, 6, 11, 3, 10),
         QTime(1, 45), QDate(2026, 6, 11)},
        // 01:59 EST is followed by 03:00 EDT: 02:30 never shows.
        {"spring forward skips the minute", utc(2026, 3, 7, 7, 30), utc(2026, 3, 8, 6, 59), utc(2026, 3, 8, 7, 0),
         QTime(2, 30), QDate(2026, 3, 8)},
    };
    for (const Jump& jump : jumps) {
        SCOPED_TRACE(jump.name);
        startServer({{"sales"}, {"hr"}});
        savePlan("sales,hr", jump.time, jump.lastRun);
        std::filesystem::remove(directory() / LogFileName);
        clock.set(jump.before);
        TForm1& window = openWatched();
        tick(window);
        EXPECT_TRUE(missedLines().empty());

        clock.set(jump.after);
        tick(window);
        EXPECT_EQ(missedLines(), std::vector<std::string>{missed(jump.missedDay, jump.time)});
        EXPECT_TRUE(batches().empty()) << "no run starts after the minute";
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, "定时备份未执行");
        EXPECT_TRUE(notices[0].text.contains("立即备份")) << notices[0].text.toStdString();
        form.reset();
    }
}

TEST_F(ScheduleTest, ALogThatCannotBeWrittenRaisesANoticeAndTheMissedDayIsNotReportedAgain) {
    savePlan("sales", QTime(1, 45), local(2026, 6, 10, 1, 45));
    // A directory where the log file should be makes every write to the log fail.
    std::filesystem::create_directory(directory() / LogFileName); // where the log file should be
    clock.set(local(2026, 6, 11, 1, 40));
    TForm1& window = openWatched();
    clock.set(local(2026, 6, 11, 3, 10));
    tick(window);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].title, "无法写入文件");
    EXPECT_TRUE(notices[0].text.contains(QString::fromStdString((directory() / LogFileName).string())))
        << notices[0].text.toStdString();
    EXPECT_EQ(notices[1].title, "定时备份未执行");
    // Though the line could not be written, lastrun still moves on, so the tick at 03:11 raises no
    // second pair of notices.
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(local(2026, 6, 11, 1, 45)));

    clock.set(local(2026, 6, 11, 3, 11));
    tick(window);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(ScheduleTest, TheMinuteThatHappensTwiceOnAFallBackNightRunsOnce) {
    startServer({{"sales"}, {"hr"}});
    // The last run was on the 31st, so 01:30 EDT on the 1st is due and sends one statement for
    // each of the two databases.
    savePlan("sales,hr", QTime(1, 30), local(2026, 10, 31, 1, 30));
    clock.set(utc(2026, 11, 1, 5, 29)); // 01:29 EDT
    TForm1& window = openWatched();
    clock.set(utc(2026, 11, 1, 5, 30)); // 01:30 EDT
    tick(window);
    EXPECT_EQ(batches().size(), 2u);

    clock.set(utc(2026, 11, 1, 6, 30)); // 01:30 EST
    tick(window);
    form.reset();
    // The second 01:30, both in the running window and after a restart, leaves the count at two
    // statements and two log lines.
    openWatched(); // also after a restart between the two
    tick(*form);
    EXPECT_EQ(batches().size(), 2u);
    EXPECT_EQ(logLines().size(), 2u);
    EXPECT_TRUE(missedLines().empty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(ScheduleTest, BackUpNowAboveExitBacksUpEveryPlannedDatabaseIntoFilesOfItsOwn) {
    startServer({{"sales"}, {"hr"}});
    savePlan("sales,hr", QTime(1, 45), local(2026, 6, 10, 1, 45));
    clock.set(local(2026, 6, 10, 14, 5, 9));
    TForm1& window = openWatched();
    const QList<QAction*> items = window.PopupMenu1->actions();
    ASSERT_EQ(items.indexOf(window.N4) + 1, items.indexOf(window.N3)) << "directly above exit";
    QMetaObject::invokeMethod(window.PopupMenu1, "aboutToShow");
    ASSERT_TRUE(window.N4->isEnabled());

    window.N4->trigger();
    QCoreApplication::processEvents();
    // The stamp carries the clock's time down to the second, 14:05:09 giving "_140509", and both
    // databases share it.
    const std::string stamp = backupFileStamp(BackupKind::Now, formats, clock.now());
    EXPECT_NE(stamp.find("_140509"), std::string::npos) << stamp;
    const std::string folder = dir.path().toStdString() + "/";
    EXPECT_EQ(batches(), (std::vector<std::string>{BuildBackupStatement("sales", folder, stamp, BackupKind::Now),
                                                   BuildBackupStatement("hr", folder, stamp, BackupKind::Now)}));
    for (const std::string& statement : batches())
        EXPECT_TRUE(statement.ends_with(",copy_only")) << statement;
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("数据库（sales）备份成功，文件保存在：" + backupFilePath(folder, "sales", stamp)));
    EXPECT_TRUE(lines[1].ends_with("数据库（hr）备份成功，文件保存在：" + backupFilePath(folder, "hr", stamp)));
    EXPECT_EQ(standin::readBackupSets(backupFilePath(folder, "hr", stamp)).size(), 1u);
    // A run started from the menu leaves the scheduled lastrun where it was.
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(local(2026, 6, 10, 1, 45))) << "not a scheduled run";
    EXPECT_TRUE(notices.empty()) << "a run that succeeds entirely stays quiet";
    EXPECT_TRUE(window.N4->isEnabled());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(ScheduleTest, BackUpNowNeedsAPlan) {
    clock.set(local(2026, 6, 10, 14, 5));
    TForm1& window = open();
    QMetaObject::invokeMethod(window.PopupMenu1, "aboutToShow");
    // No plan has been saved, so the menu item is disabled when the menu shows.
    EXPECT_FALSE(window.N4->isEnabled());
}

/// Shows one time until the stand-in has received a backup statement, another from then on: the run takes that long.
class RunningClock final : public Clock {
public:
    // Keeps a reference to the server, which must outlive the clock; the journal is read again on
    // every call to now().
    RunningClock(const standin::StandInServer& server, QDateTime before, QDateTime after)
        : server_(server), before_(std::move(before)), after_(std::move(after)) {}
    QDateTime now() const override {
        for (const JournalEntry& entry : server_.journal())
            if (isBackup(entry))
                return after_;
        return before_;
    }

private:
    const standin::StandInServer& server_;
    QDateTime before_, after_;
};

TEST_F(ScheduleTest, ASavedMinutePassingWhileBackingUpNowIsLoggedMissedWhenTheRunEnds) {
    startServer({{"sales"}, {"hr"}});
    savePlan("sales,hr", QTime(1, 45), local(2026, 6, 10, 1, 45));
    // The clock stands at 01:44:50 when the window opens, so the minute is still ahead. Once the
    // first backup statement arrives it shows 01:46:10, so 01:45 passes during the run.
    const RunningClock running(*server, local(2026, 6, 11, 1, 44, 50), local(2026, 6, 11, 1, 46, 10));
    TForm1& window = openWatched(&running);
    window.N4->trigger();
    QCoreApplication::processEvents();

    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("数据库（hr）备份成功"), std::string::npos);
    // The missed line is written only after both success lines, when the run has ended, and
    // lastrun moves to that day's 01:45.
    EXPECT_TRUE(lines[2].ends_with(missed(QDate(2026, 6, 11)))) << lines[2];
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(local(2026, 6, 11, 1, 45)));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "定时备份未执行");
}

TEST_F(ScheduleTest, TooltipTellsTheLastRunAndTheNextAndAFailedRunRaisesANotice) {
    startServer({{"sales"}, {"hr"}});
    savePlan("sales,nosuch,hr", QTime(1, 45), local(2026, 12, 19, 1, 45));
    clock.set(local(2026, 12, 20, 1, 44, 30));
    TForm1& window = openWatched();
    const auto minute = [&](int day, int hour, int minute) {
        return QString::fromStdString(dateText(formats, QDate(2026, 12, day)) + " " +
                                      startTimeText(formats, QTime(hour, minute)));
    };
    EXPECT_EQ(window.TrayIcon->toolTip(), "MS SQL Server Corvessa\n下次备份：" + minute(20, 1, 45));

    clock.set(local(2026, 12, 20, 1, 45, 0));
    tick(window);
    EXPECT_EQ(window.TrayIcon->toolTip(),
              "MS SQL Server Corvessa\n上次备份：" + minute(20, 1, 45) + " 失败 1/3，下次备份：" + minute(21, 1, 45));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "备份失败");
    EXPECT_TRUE(notices[0].text.startsWith("失败 1/3：nosuch\n")) << notices[0].text.toStdString();
    EXPECT_EQ(storedSetting("dbbackup", "lastrun"), lastRunText(clock.now()));

    writeSetting("dbbackup", "dblist", "sales,hr");
    clock.set(local(2026, 12, 21, 1, 44, 30));
    // With the list corrected, the new window, and the notice list started afresh for it, records
    // two successes and no notice.
    openWatched();
    clock.set(local(2026, 12, 21, 1, 45, 0));
    tick(*form);
    EXPECT_EQ(form->TrayIcon->toolTip(),
              "MS SQL Server Corvessa\n上次备份：" + minute(21, 1, 45) + " 成功 2/2，下次备份：" + minute(22, 1, 45));
    EXPECT_TRUE(notices.empty());
}

} // namespace
} // namespace corvessa::test
