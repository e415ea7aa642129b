#include "engine/RunLock.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/Errors.h"
#include "engine/BackupRun.h"
#include "engine/ServerSession.h"
#include "tests/engine/StandInSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using standin::DatabaseBehaviour;
using Kind = standin::JournalEntry::Kind;

class RunLockTest : public testing::Test {
protected:
    // Every path the tests use lies in the fixture's temporary directory, which is removed along
    // with the fixture.
    fs::path path(const char* name) const { return fs::path(directory_.path().toStdString()) / name; }
    // runLockPath derives the lock from the settings file; the first test checks that
    // AutoOrmitane.dat gives AutoOrmitane.lock in the same folder.
    fs::path lockPath() const { return runLockPath(path("AutoOrmitane.dat")); }

    /// Whether another process can take the lock now.
    bool freeForAnotherProcess() const {
        // The attempt must come from another process to see the lock as that process would. The
        // child reports through its exit code: 0 when tryTake gave a lock, 1 when it gave none.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(RunLock::tryTake(lockPath()) ? 0 : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that crashed or was killed counts as not having got the lock.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    QTemporaryDir directory_;
};

TEST_F(RunLockTest, OneHolderAtATimeAcrossRunsAndProcesses) {
    EXPECT_EQ(lockPath(), path("AutoOrmitane.lock")) << "beside the settings file";
    {
        std::optional<RunLock> first = RunLock::tryTake(lockPath());
        ASSERT_TRUE(first);
        struct stat info {};
        ASSERT_EQ(::stat(lockPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        // Taking the lock a second time from the holding process is refused as well, not only
        // taking it from another process.
        EXPECT_FALSE(RunLock::tryTake(lockPath())) << "a second run of the same process";
        EXPECT_FALSE(freeForAnotherProcess());
        // After the move, first holds a moved-from lock; resetting it must not release the hold
        // that moved now owns.
        std::optional<RunLock> moved = std::move(first);
        first.reset();
        EXPECT_FALSE(freeForAnotherProcess()) << "a moved lock is still held";
    }
    // Leaving the block destroys moved, and that releases the lock.
    EXPECT_TRUE(freeForAnotherProcess()) << "released with its holder";
    // The lock returned here is a temporary, released again at the end of this statement.
    EXPECT_TRUE(RunLock::tryTake(lockPath()));
    EXPECT_TRUE(fs::exists(lockPath())) << "the file stays for the next run";
}

TEST_F(RunLockTest, ALockFileThatIsNoRegularFileIsAnErrorAtOnce) {
    // Each of these non-regular paths must make tryTake throw rather than return an empty
    // optional.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("folder"));
    // The link's target is a real regular file, so the link is rejected for being a link and not
    // for dangling.
    std::ofstream(path("target")) << "";
    fs::create_symlink(path("target"), path("link"));
    for (const char* name : {"fifo", "folder", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(RunLock::tryTake(path(name)), IoError);
    }
}

/// Runs of one plan against a stand-in, each on its own connection, logging to one log.
class ExclusiveRunTest : public RunLockTest {
protected:
    void SetUp() override {
        server_ = std::make_unique<standin::StandInServer>(test::standInConfig({{"first"}, {"second"}}));
        // The database list is "first,second", and the backup directory is the temporary folder
        // with a trailing slash.
        settings_ = {"2",
                     test::addressOf(*server_),
                     "sa",
                     "secret",
                     "first,second",
                     "01:45",
                     directory_.path().toStdString() + "/",
                     7};
        // With separator "-" and pattern yyyy/m/d, the clock's 5 January 2024 becomes 2024-1-5,
        // the date in log lines and backup file names.
        formats_.dateSeparator = "-";
        formats_.shortDatePattern = "yyyy/m/d";
    }

    /// One run of the plan under the lock; `afterEach` runs after each database backed up.
    RunResult run(std::function<void()> afterEach = {}) {
        // afterEach becomes the databaseSucceeded hook, so it runs only after a database is backed
        // up successfully.
        return runExclusively(lockPath(), {.settings = settings_,
                                           .log = log_,
                                           .clock = clock_,
                                           .formats = formats_,
                                           .databaseSucceeded = std::move(afterEach)});
    }

    std::string file(const std::string& database) const {
        return backupFilePath(settings_.dbdirectory, database, "2024-1-5");
    }

    std::unique_ptr<standin::StandInServer> server_;
    BackupSettings settings_;
    BackupLog log_{directory_.filePath("AutoOrmitane.log").toStdString()};
    // The fixed clock gives every log line the same timestamp, 2024-1-5 1:45:03.
    FixedClock clock_{QDateTime(QDate(2024, 1, 5), QTime(1, 45, 3))};
    LocaleFormats formats_;
};

TEST_F(ExclusiveRunTest, ASecondRunIsRefusedWithItsLinesWhileTheFirstCompletes) {
    // The first run stops after its first database until the second run has tried and given up, so the second
    // certainly finds the lock taken in the middle of the first.
    std::mutex mutex;
    std::condition_variable changed;
    bool firstHalfway = false, secondDone = false;
    RunResult firstResult;
    std::thread first([&] {
        // Only the first call blocks: later calls see firstHalfway and return, so the first run's
        // second database proceeds once released.
        firstResult = run([&] {
            std::unique_lock lock(mutex);
            if (firstHalfway)
                return;
            firstHalfway = true;
            changed.notify_all();
            // wait releases the mutex, so the main thread can see firstHalfway and later set
            // secondDone.
            changed.wait(lock, [&] { return secondDone; });
        });
    });
    {
        std::unique_lock lock(mutex);
        // The timeout keeps the test from hanging if the first run never finishes its first
        // database.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return firstHalfway; }));
    }
    bool secondRan = false;
    // This run starts while the first still holds the lock, so it must refuse every database
    // without running the hook.
    const RunResult secondResult = run([&] { secondRan = true; });
    {
        std::lock_guard lock(mutex);
        secondDone = true;
    }
    changed.notify_all();
    first.join();

    EXPECT_EQ(firstResult.failures(), 0);
    ASSERT_EQ(secondResult.outcomes.size(), 2u);
    for (const DatabaseOutcome& outcome : secondResult.outcomes) {
        EXPECT_FALSE(outcome.succeeded) << outcome.database;
        EXPECT_EQ(outcome.reason, RunLockBusyReason) << outcome.database;
    }
    EXPECT_FALSE(secondRan);
    // The order shows the refusal in the middle: the first run's success for first, then the two
    // refusals, then its success for second.
    EXPECT_EQ(log_.readLines(), (std::vector<std::string>{
                                    "2024-1-5 1:45:03 数据库（first）备份成功，文件保存在：" + file("first"),
                                    "2024-1-5 1:45:03 数据库（first）备份失败：另一备份正在进行",
                                    "2024-1-5 1:45:03 数据库（second）备份失败：另一备份正在进行",
                                    "2024-1-5 1:45:03 数据库（second）备份成功，文件保存在：" + file("second"),
                                }));
    // One login in total: the refused run never reached the server.
    EXPECT_EQ(test::journalTexts(*server_, Kind::Login).size(), 1u) << "the refused run did not even log in";
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch).size(), 2u);

    EXPECT_EQ(run().failures(), 0) << "the next run finds the lock free";
    // The third run adds two lines to the four already logged, making six.
    EXPECT_EQ(log_.readLines().size(), 6u);
}

TEST_F(ExclusiveRunTest, ALockThatCannotBeHadRefusesTheRunWithTheReason) {
    // A directory at the lock path makes the lock impossible to take. The run must still return a
    // result, with both databases failed.
    fs::create_directory(lockPath());
    bool ran = false;
    const RunResult result = run([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(result.failures(), 2);
    EXPECT_TRUE(test::journalTexts(*server_, Kind::Login).empty());
    const auto lines = log_.readLines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the prefix of the reason is pinned; the text that follows it is not checked.
    EXPECT_TRUE(lines[0].starts_with("2024-1-5 1:45:03 数据库（first）备份失败：Cannot open the run lock "))
        << lines[0];
}

} // namespace
} // namespace corvessa
