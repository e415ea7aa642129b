// The window while a backup runs on its own thread: the event loop turns, the tray tells the progress, another run
// does not start, what is saved counts from the next run, and exit stops the run cleanly.

#include "tests/shell/FormFixture.h"

#include "core/BackupLog.h"
#include "core/DateTimeText.h"
#include "engine/BackupRun.h"
#include "engine/MinuteTimer.h"
#include "engine/MissedRuns.h"
#include "engine/RunWorker.h"
#include "shell/Application.h"
#include "shell/ShellApplication.h"
#include "tests/standin/StandIn.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include <mutex>

namespace corvessa::test {
namespace {

using standin::DatabaseBehaviour;
using standin::JournalEntry;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

/// A clock the test may set while the run's thread reads it.
class SharedClock final : public Clock {
public:
    explicit SharedClock(QDateTime now) : now_(std::move(now)) {}
    QDateTime now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(QDateTime now) {
        std::lock_guard lock(mutex_);
        now_ = std::move(now);
    }

private:
    mutable std::mutex mutex_;
    QDateTime now_;
};

class RunTest : public FormTest {
protected:
    void TearDown() override {
        FormTest::TearDown();
        clearTerminationRequest();
    }
    void startServer(std::vector<DatabaseBehaviour> databases) {
        standin::Config config;
        config.databases = std::move(databases);
        config.logins = {{"sa", "secret"}, {"other", "pass"}};
        server = std::make_unique<standin::StandInServer>(config);
    }
    /// The stand-in's login and a plan of `dblist` at `time`, nothing missed before now.
    void savePlan(const std::string& dblist, QTime time) {
        writeSetting("dbclient", "dbmode", "2");
        writeSetting("dbclient", "ServerIP", "127.0.0.1," + std::to_string(server->port()));
        writeSetting("dbclient", "UserID", "sa");
        writeSetting("dbclient", "Password", "secret");
        writeSetting("dbbackup", "dblist", dblist);
        writeSetting("dbbackup", "dbtime", startTimeText(formats, time));
        writeSetting("dbbackup", "dbdirectory", folder());
        writeSetting("dbbackup", "deleterangeday", "0");
        writeSetting("dbbackup", "lastrun", lastRunText(clock.now()));
    }
    std::string folder() const { return dir.path().toStdString() + "/"; }
    std::vector<std::string> logLines() const { return BackupLog(directory() / LogFileName).readLines(); }
    std::vector<std::string> batches() const {
        std::vector<std::string> texts;
        for (const JournalEntry& entry : server->journal())
            if (entry.kind == JournalEntry::Kind::Batch && entry.text.starts_with("backup database"))
                texts.push_back(entry.text);
        return texts;
    }
    /// Turns the event loop until `done` holds.
    static bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = SteadyClock::now() + timeout;
        while (!done() && SteadyClock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return done();
    }
    static bool backUpNowEnabled(TForm1& window) {
        QMetaObject::invokeMethod(window.PopupMenu1, "aboutToShow");
        return window.N4->isEnabled();
    }

    const LocaleFormats formats = LocaleFormats::system();
    std::unique_ptr<standin::StandInServer> server;
};

/// A backup of ten seconds: a timer of the GUI thread fires on time all through it, the progress arrives ten percent
/// at a time and shows in the tooltip beside the time the database has taken, and the line is the success line.
TEST_F(RunTest, TheEventLoopTurnsAllThroughATenSecondBackupWhoseProgressShowsInTheTooltip) {
    startServer({{"big", DatabaseBehaviour::Outcome::Succeed, 10s}});
    savePlan("big", clock.now().time());
    TForm1& window = open();
    std::vector<int> percents;
    QObject::connect(window.BackupThread1, &BackupThread::progress, [&](int percent) { percents.push_back(percent); });

    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(100);
    std::vector<SteadyClock::time_point> fired;
    std::vector<QString> tips;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        fired.push_back(SteadyClock::now());
        tips.push_back(window.TrayIcon->toolTip());
    });
    emit window.Timer1->tick(); // the saved minute
    QCoreApplication::processEvents();
    ASSERT_TRUE(window.BackupThread1->running());
    probe.start();
    waitForRun(window);
    probe.stop();

    // A window blocked by the run would miss the timer for a whole step of the backup (a second) or all of it. The
    // bound leaves room for a machine busy with other work, where a process can wait a few hundred milliseconds.
    ASSERT_GE(fired.size(), 60u) << "ten seconds of a timer every 100 ms";
    SteadyClock::duration longest{};
    for (std::size_t i = 1; i < fired.size(); ++i)
        longest = std::max(longest, fired[i] - fired[i - 1]);
    EXPECT_LT(longest, 700ms) << "the longest time the event loop did not turn";

    EXPECT_EQ(percents, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    const QRegularExpression running(QStringLiteral("^MS SQL Server Corvessa\n正在备份：big（1/1），已用时 "
                                                    "0:(\\d\\d)(，(\\d+)%)?$"));
    int lastSecond = -1, lastPercent = -1, percentsShown = 0;
    for (const QString& tip : tips) {
        const auto match = running.match(tip);
        if (!match.hasMatch())
            continue;
        const int second = match.captured(1).toInt(), percent = match.hasCaptured(3) ? match.captured(3).toInt() : -1;
        EXPECT_GE(second, lastSecond) << tip.toStdString();
        EXPECT_GE(percent, lastPercent) << tip.toStdString();
        percentsShown += percent != lastPercent;
        lastSecond = second;
        lastPercent = percent;
    }
    EXPECT_EQ(running.match(tips.front()).captured(1), "00") << tips.front().toStdString();
    EXPECT_FALSE(running.match(tips.front()).hasCaptured(2)) << "no progress before the server sent any";
    EXPECT_GE(lastSecond, 9) << "the elapsed time counts on";
    EXPECT_GE(percentsShown, 8) << "the tooltip follows the progress step by step";
    EXPECT_FALSE(running.match(window.TrayIcon->toolTip()).hasMatch()) << "the run's end ends the running tip";

    const std::string file = backupFilePath(folder(), "big", fileNameDateText(formats, clock.now().date()));
    EXPECT_EQ(logLines(), std::vector<std::string>{dateTimeText(formats, clock.now()) +
                                                   " 数据库（big）备份成功，文件保存在：" + file});
    EXPECT_EQ(standin::readBackupSets(file).size(), 1u);
}

/// While a run goes: back up now is disabled and does nothing, the schedule's minute starts no second run, and a plan
/// and a login saved meanwhile, and disconnecting, leave the run as it was and count from the next run.
TEST_F(RunTest, WhileARunGoesNoOtherStartsAndWhatIsSavedCountsFromTheNextRun) {
    startServer({{"big", DatabaseBehaviour::Outcome::Succeed, 4s}, {"hr"}});
    SharedClock shared(QDateTime(QDate(2024, 1, 5), QTime(10, 29, 30)));
    clock.set(shared.now());
    savePlan("big", QTime(10, 30));
    TForm1& window = open(&shared);
    ASSERT_TRUE(backUpNowEnabled(window));
    window.N4->trigger();
    // The tooltip's report crosses from the run's thread: it may come just after the statement has gone out.
    ASSERT_TRUE(turnUntil([&] {
        return batches().size() == 1 && window.TrayIcon->toolTip().contains("正在备份：big（1/1）");
    })) << window.TrayIcon->toolTip().toStdString();

    EXPECT_FALSE(backUpNowEnabled(window));
    window.N4Click();
    shared.set(QDateTime(QDate(2024, 1, 5), QTime(10, 30, 0)));
    emit window.Timer1->tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(batches().size(), 1u) << "neither back up now nor the saved minute starts a second run";

    window.ListBox2->clear();
    window.ListBox2->addItem("hr");
    window.Edit1->setText(QString::fromStdString(folder()));
    window.Edit5->setText("7");
    window.Button1Click();
    window.RadioButton2->click();
    window.Edit2->setText(QString::fromStdString("127.0.0.1," + std::to_string(server->port())));
    window.Edit3->setText("other");
    window.Edit4->setText("pass");
    window.Button2Click();
    EXPECT_EQ(catcher.texts(), (std::vector<QString>{"Havensole提醒您：\n\n数据库定时自动备份设置成功。",
                                                     "系统提醒您：\n\nSQL Server 数据库连接成功"}));
    window.Button3Click();
    EXPECT_TRUE(window.BackupThread1->running()) << "all that while the backup went on";

    waitForRun(window);
    EXPECT_EQ(batches().size(), 1u);
    ASSERT_EQ(logLines().size(), 1u);
    EXPECT_NE(logLines()[0].find("数据库（big）备份成功"), std::string::npos) << logLines()[0];
    EXPECT_TRUE(backUpNowEnabled(window));

    server->clearJournal();
    window.N4Click(); // the next run
    waitForRun(window);
    ASSERT_EQ(batches().size(), 1u);
    EXPECT_TRUE(batches()[0].starts_with("backup database [hr]")) << batches()[0];
    for (const JournalEntry& entry : server->journal()) {
        if (entry.kind == JournalEntry::Kind::Login) {
            EXPECT_EQ(entry.text, "other");
        }
    }
}

/// Exit from the tray during a run asks first; confirmed, the running backup is cancelled on the server at once,
/// and the program ends with one line for each database: the one backed up, and the stop's reason for the rest.
TEST_F(RunTest, ExitDuringARunAsksThenCancelsTheBackupAndLogsTheReasonForEveryDatabaseLeft) {
    startServer({{"first"}, {"big", DatabaseBehaviour::Outcome::Succeed, 20s}, {"third"}});
    savePlan("first,big,third", QTime(1, 45));
    TForm1& window = open();
    window.show();
    window.N4->trigger();
    ASSERT_TRUE(turnUntil([&] { return window.TrayIcon->toolTip().contains(QRegularExpression("big（2/3）.*%$")); }));
    const QString question = QStringLiteral("正在备份，退出将中止本次备份。确定退出吗？");

    catcher.answer = QMessageBox::No;
    window.N3->trigger();
    EXPECT_EQ(catcher.texts(), std::vector<QString>{question});
    EXPECT_FALSE(terminationRequested());
    EXPECT_TRUE(window.BackupThread1->running()) << "not confirmed: the run goes on";
    EXPECT_TRUE(window.TrayIcon->isVisible());

    catcher.clear();
    catcher.answer = QMessageBox::Yes;
    window.N3->trigger();
    EXPECT_EQ(catcher.texts(), std::vector<QString>{question});
    EXPECT_EQ(catcher.boxes()[0].caption, "SQL Server Corvessa");
    EXPECT_TRUE(terminationRequested());
    EXPECT_FALSE(window.TrayIcon->isVisible());
    EXPECT_TRUE(server->waitFor(JournalEntry::Kind::Attention, "", 1s)) << "the backup is cancelled at once";

    const auto ending = SteadyClock::now();
    form.reset(); // the end of the program
    EXPECT_LT(SteadyClock::now() - ending, 2s);
    const std::string when = dateTimeText(formats, clock.now());
    const std::string stamp = backupFileStamp(BackupKind::Now, formats, clock.now());
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  when + " 数据库（first）备份成功，文件保存在：" + backupFilePath(folder(), "first", stamp),
                  when + " 数据库（big）备份失败：已取消：程序退出",
                  when + " 数据库（third）备份失败：已取消：程序退出",
              }));
    EXPECT_EQ(batches().size(), 2u) << "nothing is sent for the third";
    EXPECT_TRUE(standin::readBackupSets(backupFilePath(folder(), "big", stamp)).empty());
    EXPECT_TRUE(server->waitFor(JournalEntry::Kind::Disconnect, "", 5s));
    EXPECT_EQ(catcher.boxes().size(), 1u) << "nothing more is shown";
}

/// The end of the desktop session stops a run as an exit does, without asking.
TEST_F(RunTest, TheEndOfTheSessionStopsTheRunWithoutAsking) {
    startServer({{"big", DatabaseBehaviour::Outcome::Succeed, 20s}, {"next"}});
    savePlan("big,next", QTime(1, 45));
    TForm1& window = open();
    window.N4->trigger();
    ASSERT_TRUE(turnUntil([&] { return !batches().empty(); }));

    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit");
    EXPECT_FALSE(window.BackupThread1->running()) << "the run's thread is joined";
    EXPECT_TRUE(catcher.boxes().empty());
    const std::string when = dateTimeText(formats, clock.now());
    EXPECT_EQ(logLines(), (std::vector<std::string>{when + " 数据库（big）备份失败：已取消：程序退出",
                                                    when + " 数据库（next）备份失败：已取消：程序退出"}));
    EXPECT_TRUE(server->waitFor(JournalEntry::Kind::Attention, "", 1s));
}

} // namespace
} // namespace corvessa::test
