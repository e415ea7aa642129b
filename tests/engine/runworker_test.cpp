// The backup run on a thread of its own: progress as it arrives, a stop from another thread (an attention on the
// wire, the reason on every line left), and the thread that carries it with its queued reports.

#include "engine/RunWorker.h"

#include "core/BackupLog.h"
#include "core/Clock.h"
#include "engine/BackupRun.h"
#include "engine/RunStop.h"
#include "tests/engine/StandInSession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace corvessa {
namespace {

using standin::DatabaseBehaviour;
using Kind = standin::JournalEntry::Kind;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

/// The application object the queued reports need; one for the whole test program.
QCoreApplication& application() {
    // The statics keep argc and argv alive as long as the application, as QCoreApplication
    // requires. Being function-local, the instance is built once, on first call.
    static int argc = 1;
    static char name[] = "engine_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// StoppedAtExit is held as a std::string so that it concatenates with the expected log lines.
const std::string Stopped = StoppedAtExit;

class ThreadedRunTest : public testing::Test {
protected:
    void start(std::vector<DatabaseBehaviour> databases) {
        server_ = std::make_unique<standin::StandInServer>(test::standInConfig(std::move(databases)));
        settings_ = {"2", test::addressOf(*server_), "sa", "secret", "", "01:45", directory_.path().toStdString() + "/",
                     7};
    }

    /// The context of a run of `dblist` that records its reports, in order, as text.
    BackupRunContext context(const std::string& dblist) {
        // dblist and the formats are written into the fixture's own members before the context is
        // built from them.
        settings_.dblist = dblist;
        formats_.dateSeparator = "-";
        formats_.shortDatePattern = "yyyy/m/d";
        return {
            .settings = settings_,
            .log = log_,
            .clock = clock_,
            .formats = formats_,
            .stop = &stop_,
            .databaseStarted =
                [this](std::size_t index, std::size_t count, const std::string& database) {
                    // Reports become text so that a whole run compares as one vector; for example,
                    // the first of two databases, sales, records "start 0/2 sales".
                    record("start " + std::to_string(index) + "/" + std::to_string(count) + " " + database);
                },
            .progress = [this](int percent) { record(std::to_string(percent) + "%"); },
            .databaseDone = [this](std::size_t index, const DatabaseOutcome&,
                                   const std::string& line) { record("done " + std::to_string(index) + " " + line); }};
    }
    void record(std::string report) {
        // The hooks may run on the run's thread while the test reads on another, so every access
        // to reports_ goes through reportsMutex_.
        std::lock_guard lock(reportsMutex_);
        reports_.push_back(std::move(report));
        reported_.notify_all();
    }
    /// Waits until `report` has been recorded `times` times.
    bool reportedYet(const std::string& report, std::chrono::milliseconds timeout, long times = 1) {
        std::unique_lock lock(reportsMutex_);
        // Counting exact matches lets a test wait for a repeated report, such as the second "20%",
        // which only the second database can produce.
        return reported_.wait_for(lock, timeout,
                                  [&] { return std::count(reports_.begin(), reports_.end(), report) >= times; });
    }
    std::vector<std::string> reports() {
        std::lock_guard lock(reportsMutex_);
        // A copy is returned, so callers iterate without holding the mutex.
        return reports_;
    }

    std::string fileOf(const std::string& database) const {
        return backupFilePath(settings_.dbdirectory, database, "2024-1-5");
    }
    std::string statementOf(const std::string& database) const {
        return BuildBackupStatement(database, settings_.dbdirectory, "2024-1-5");
    }
    std::string succeededLine(const std::string& database) const {
        return "2024-1-5 1:45:03 数据库（" + database + "）备份成功，文件保存在：" + fileOf(database);
    }
    static std::string failedLine(const std::string& database, const std::string& reason) {
        return "2024-1-5 1:45:03 数据库（" + database + "）备份失败：" + reason;
    }
    // These are the ten reports of a database that runs its full course: 10% to 100% in steps of
    // ten.
    static std::vector<std::string> steps() {
        std::vector<std::string> percents;
        for (int p = 10; p <= 100; p += 10)
            percents.push_back(std::to_string(p) + "%");
        return percents;
    }

    QTemporaryDir directory_;
    std::unique_ptr<standin::StandInServer> server_;
    BackupSettings settings_;
    BackupLog log_{directory_.filePath("AutoOrmitane.log").toStdString()};
    FixedClock clock_{QDateTime(QDate(2024, 1, 5), QTime(1, 45, 3))};
    LocaleFormats formats_;
    RunStop stop_;
    std::mutex reportsMutex_;
    std::condition_variable reported_;
    std::vector<std::string> reports_;
};

TEST_F(ThreadedRunTest, ReportsEachDatabaseItsProgressAsItArrivesAndItsLine) {
    start({{"sales", DatabaseBehaviour::Outcome::Succeed, 500ms}});
    const RunResult result = runBackups(context("sales,gone"));

    std::vector<std::string> expected{"start 0/2 sales"};
    for (const auto& step : steps())
        expected.push_back(step);
    expected.push_back("done 0 " + succeededLine("sales"));
    expected.push_back("start 1/2 gone");
    expected.push_back("done 1 " + failedLine("gone", "Database 'gone' does not exist. Make sure that the name is "
                                                      "entered correctly."));
    EXPECT_EQ(reports(), expected);
    // Entries 0 to 10 are sales's start and ten steps, so 11 is its done and 13 is gone's;
    // substr(7) strips "done 0 " or "done 1 ", leaving the logged line.
    EXPECT_EQ(log_.readLines(), (std::vector<std::string>{expected[11].substr(7), expected[13].substr(7)}));
    EXPECT_EQ(result.failures(), 1);
}

/// Stopped while the second of three databases is being backed up: the first keeps its success, the second is
/// abandoned on the server through an attention, and it and the third get the stop's reason; nothing more is sent.
TEST_F(ThreadedRunTest, AStopCancelsTheRunningBackupAndLogsTheReasonForItAndEveryDatabaseLeft) {
    // slow takes twenty seconds, so the stop always lands during its backup.
    start({{"first"}, {"slow", DatabaseBehaviour::Outcome::Succeed, 20s}, {"third"}});
    auto running = std::async(std::launch::async, [&] { return runBackups(context("first,slow,third")); });
    // A second "20%" can only come from slow, because first already sent its own.
    ASSERT_TRUE(reportedYet("20%", 10s, 2)) << "the second database's";
    EXPECT_EQ(reports()[0], "start 0/3 first");

    const auto asked = SteadyClock::now();
    stop_.request(Stopped);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    // Ending within a second shows that the backup was cancelled, not waited out.
    EXPECT_LT(SteadyClock::now() - asked, 1s);
    const RunResult result = running.get();

    EXPECT_EQ(log_.readLines(), (std::vector<std::string>{succeededLine("first"), failedLine("slow", Stopped),
                                                          failedLine("third", Stopped)}));
    EXPECT_EQ(result.failures(), 2);
    // The attention is what abandons slow's running statement on the server.
    EXPECT_TRUE(server_->waitFor(Kind::Attention, "", 5s));
    // third's statement is never sent; it only gets the stop's reason.
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch),
              (std::vector<std::string>{statementOf("first"), statementOf("slow")}));
    EXPECT_TRUE(server_->waitFor(Kind::Disconnect, "", 5s)) << "the run closes its connection";
    EXPECT_TRUE(standin::readBackupSets(fileOf("slow")).empty()) << "the server abandoned the backup";
    const auto all = reports();
    // The one "30%" is first's; slow sends none once the stop has come.
    EXPECT_EQ(std::count(all.begin(), all.end(), "30%"), 1) << "no progress after the stop";
    EXPECT_EQ(all.back(), "done 2 " + failedLine("third", Stopped));
}

/// A stop that comes while the run waits to try an unreachable server again ends the wait at once.
TEST_F(ThreadedRunTest, AStopEndsTheWaitForAnUnreachableServer) {
    start({{"sales"}});
    server_->stop();
    auto running = std::async(std::launch::async, [&] { return runBackups(context("sales,hr")); });
    ASSERT_TRUE(reportedYet("start 0/2 sales", 5s));
    std::this_thread::sleep_for(300ms); // the first attempt has failed; the run waits five seconds to try again

    const auto asked = SteadyClock::now();
    stop_.request(Stopped);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    // Half a second is far below the five-second wait, so the stop must have ended the pause.
    EXPECT_LT(SteadyClock::now() - asked, 500ms);
    // hr is never tried; it gets the stop's reason just like sales.
    EXPECT_EQ(log_.readLines(), (std::vector<std::string>{failedLine("sales", Stopped), failedLine("hr", Stopped)}));
}

TEST(RunStop, OnceAskedItRefusesStatementsAndEndsPausesAndKeepsTheFirstReason) {
    RunStop stop;
    EXPECT_FALSE(stop.requested());
    const auto started = SteadyClock::now();
    // pause returns true when it lasts its full time without a stop.
    EXPECT_TRUE(stop.pause(30ms));
    EXPECT_GE(SteadyClock::now() - started, 30ms);

    std::thread asker([&] {
        std::this_thread::sleep_for(50ms);
        stop.request("first");
    });
    // The request arrives after about 50 ms, so pause must return false then, not after ten
    // seconds.
    EXPECT_FALSE(stop.pause(10s));
    asker.join();
    // A later request does not replace the first reason.
    stop.request("second");
    EXPECT_EQ(stop.reason(), "first");
    EXPECT_FALSE(stop.publish(reinterpret_cast<SQLHSTMT>(1))) << "no statement starts after a stop";
    // Once stopped, even a ten-second pause returns false, and a real wait would stall the test
    // for ten seconds.
    EXPECT_FALSE(stop.pause(10s));
}

// --- the thread ---

class BackupThreadTest : public ThreadedRunTest {
protected:
    void SetUp() override {
        // The single QCoreApplication must exist before signals are connected or events processed.
        application();
        connect();
    }
    void connect() {
        // These functors have no context object, so Qt calls them on the emitting thread;
        // onMainThread therefore catches any signal that BackupThread emits from its worker.
        QObject::connect(&thread_, &BackupThread::databaseStarted, [this](int index, int count, const QString& db) {
            onMainThread();
            record("start " + std::to_string(index) + "/" + std::to_string(count) + " " + db.toStdString());
        });
        QObject::connect(&thread_, &BackupThread::progress, [this](int percent) {
            onMainThread();
            record(std::to_string(percent) + "%");
        });
        QObject::connect(&thread_, &BackupThread::databaseDone,
                         [this](int index, const DatabaseOutcome& outcome, const QString& line) {
                             onMainThread();
                             // A failed outcome gets " (failed)" added, so the outcome flag is
                             // checked along with the line.
                             record("done " + std::to_string(index) + " " + line.toStdString() +
                                    (outcome.succeeded ? "" : " (failed)"));
                         });
        QObject::connect(&thread_, &BackupThread::finished, [this](const RunResult& result) {
            onMainThread();
            // By the time finished is delivered, running() already reports false.
            EXPECT_FALSE(thread_.running());
            record("finished " + std::to_string(result.failures()));
        });
    }
    void onMainThread() {
        if (QThread::currentThread() != application().thread())
            offThread_ = true;
    }
    /// The run's context without reporting hooks: the thread sets its own.
    BackupRunContext plainContext(const std::string& dblist) {
        // The fixture's stop_ and recording hooks are cleared, so every report must arrive through
        // the thread's signals.
        BackupRunContext plain = context(dblist);
        plain.stop = nullptr;
        plain.databaseStarted = nullptr;
        plain.progress = nullptr;
        plain.databaseDone = nullptr;
        return plain;
    }
    /// Turns the event loop until `report` has arrived.
    bool delivered(const std::string& report, std::chrono::milliseconds timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (SteadyClock::now() < deadline) {
            const auto all = reports();
            if (std::find(all.begin(), all.end(), report) != all.end())
                return true;
            // Queued reports are delivered only while events are processed, so the loop turns in
            // 50 ms slices and checks again between them.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return false;
    }

    BackupThread thread_;
    bool offThread_ = false;
};

/// Two databases, the first taking two seconds, the second none: the reports arrive on the starting thread in the
/// order sent, and progress only once a database has been under way for half a second.
TEST_F(BackupThreadTest, RunsOneRunAtATimeReportingOnTheStartingThreadInOrder) {
    start({{"sales", DatabaseBehaviour::Outcome::Succeed, 2s}, {"hr"}});
    ASSERT_TRUE(thread_.start(plainContext("sales,hr")));
    EXPECT_TRUE(thread_.running());
    // While a run is going, start returns false and leaves that run as it is.
    EXPECT_FALSE(thread_.start(plainContext("sales"))) << "a second run does not start while one is going";
    ASSERT_TRUE(delivered("finished 0", 10s));

    std::vector<std::string> others;
    std::vector<int> percents;
    for (const std::string& report : reports()) {
        if (report.ends_with("%")) {
            // Every percentage must fall between sales's start and its done, while others holds
            // exactly one entry.
            EXPECT_EQ(others.size(), 1u) << report << " came after " << others.back();
            percents.push_back(std::stoi(report));
        } else {
            others.push_back(report);
        }
    }
    EXPECT_EQ(others, (std::vector<std::string>{"start 0/2 sales", "done 0 " + succeededLine("sales"), "start 1/2 hr",
                                                "done 1 " + succeededLine("hr"), "finished 0"}));
    ASSERT_FALSE(percents.empty()) << "the first database's last second";
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    // Reports from the first half second of sales are held back, so fewer than all ten steps
    // arrive.
    EXPECT_LT(percents.size(), 10u) << "nothing from the first half second";
    EXPECT_FALSE(offThread_) << "every report arrives on the thread that started the run";
    EXPECT_FALSE(thread_.running());
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch),
              (std::vector<std::string>{statementOf("sales"), statementOf("hr")}));

    // The run has finished, so nothing else writes reports_ while it is cleared here.
    reports_.clear();
    ASSERT_TRUE(thread_.start(plainContext("hr"))) << "the next run starts once the last has ended";
    EXPECT_TRUE(delivered("finished 0", 10s));
}

/// The end of the program: a stop, then wait, which returns only once the run has ended and its reports are in.
TEST_F(BackupThreadTest, WaitAfterAStopDeliversTheLastReportsWithoutAnEventLoop) {
    start({{"slow", DatabaseBehaviour::Outcome::Succeed, 20s}, {"next"}});
    ASSERT_TRUE(thread_.start(plainContext("slow,next")));
    // Waiting for the first progress makes the stop land in the middle of slow's backup.
    ASSERT_TRUE(delivered("10%", 10s));

    thread_.stop(Stopped);
    // No event loop turns here, so wait itself must deliver the queued reports before it returns.
    thread_.wait();
    EXPECT_FALSE(thread_.running());
    const auto all = reports();
    ASSERT_GE(all.size(), 4u);
    // next is still started, then refused with the stop's reason, and finished counts both
    // failures.
    EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
              (std::vector<std::string>{"done 0 " + failedLine("slow", Stopped) + " (failed)", "start 1/2 next",
                                        "done 1 " + failedLine("next", Stopped) + " (failed)", "finished 2"}));
    EXPECT_EQ(log_.readLines(), (std::vector<std::string>{failedLine("slow", Stopped), failedLine("next", Stopped)}));
    EXPECT_TRUE(server_->waitFor(Kind::Attention, "", 5s));
}

TEST_F(BackupThreadTest, DestroyingItStopsTheRunAndJoinsItsThread) {
    start({{"slow", DatabaseBehaviour::Outcome::Succeed, 20s}});
    {
        // This thread has none of the fixture's connections; only its destructor is under test.
        BackupThread thread;
        ASSERT_TRUE(thread.start(plainContext("slow")));
        // Waiting for slow's statement makes the destruction come while the backup is on the
        // server.
        ASSERT_TRUE(server_->waitFor(Kind::Batch, statementOf("slow"), 10s));
    }
    // The destructor stops the run with the reason in Stopped, StoppedAtExit.
    EXPECT_EQ(log_.readLines(), std::vector<std::string>{failedLine("slow", Stopped)});
    EXPECT_TRUE(server_->waitFor(Kind::Attention, "", 5s));
}

} // namespace
} // namespace corvessa
