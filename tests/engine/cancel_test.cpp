// SQLCancel from a second thread while a BACKUP waits for the server, with the real driver against the stand-in: the
// ground the backup run's own thread stands on.

#include "engine/Odbc.h"
#include "engine/ServerSession.h"
#include "tests/engine/StandInSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace corvessa {
namespace {

using standin::DatabaseBehaviour;
using Kind = standin::JournalEntry::Kind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StatementCancelTest : public testing::Test {
protected:
    void SetUp() override {
        // Ten steps of two seconds: every wait for the server is long enough to be caught in it.
        server_ = std::make_unique<standin::StandInServer>(
            test::standInConfig({{"slow", DatabaseBehaviour::Outcome::Succeed, 20s}}));
    }

    std::unique_ptr<odbc::Connection> connect() const {
        return std::make_unique<odbc::Connection>(environment_,
                                                  odbcConnectionString(BuildConnectionString(
                                                      LoginKind::SqlServer, test::addressOf(*server_), "sa", "secret")),
                                                  LoginTimeoutSeconds);
    }
    std::string backupStatement() const {
        return "backup database [slow] to disk='" + directory_.filePath("slow.bak").toStdString() +
               "' with noinit,nounload,name=N'XD_数据库slow备份',noskip,stats=10,noformat";
    }

    QTemporaryDir directory_;
    std::unique_ptr<standin::StandInServer> server_;
    odbc::Environment environment_;
};

bool has(const odbc::Outcome& outcome, const std::string& sqlState) {
    for (const auto& d : outcome.messages)
        if (d.sqlState == sqlState)
            return true;
    return false;
}

/// Where the running statement is when the other thread cancels it: still in SQLExecDirectW before the first
/// progress message, or in a later SQLMoreResults.
struct CancelPoint {
    const char* name;
    int progressSeen;
};

class StatementCancelPointTest : public StatementCancelTest, public testing::WithParamInterface<CancelPoint> {};

TEST_P(StatementCancelPointTest, EndsTheWaitingCallWithAnAttentionAndLeavesTheConnectionUsable) {
    const auto connection = connect();
    odbc::Statement statement(*connection);
    statement.setQueryTimeout(0);

    std::promise<void> progressed;
    int steps = 0;
    const odbc::StepWatch watch = [&](SQLRETURN, std::span<const odbc::Diagnostic> records, bool) {
        for (const auto& d : records) {
            if (d.nativeError == 3211 && ++steps == GetParam().progressSeen)
                progressed.set_value();
        }
    };
    auto running = std::async(std::launch::async, [&] { return statement.run(backupStatement(), nullptr, watch); });
    ASSERT_TRUE(server_->waitFor(Kind::Batch, "", 10s));
    if (GetParam().progressSeen > 0) {
        ASSERT_EQ(progressed.get_future().wait_for(10s), std::future_status::ready);
    }
    std::this_thread::sleep_for(500ms); // well inside the next two-second wait

    const auto cancelled = Clock::now();
    EXPECT_EQ(SQLCancel(statement.get()), SQL_SUCCESS);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the waiting call did not return";
    const auto returnedAfter = Clock::now() - cancelled;
    const odbc::Outcome outcome = running.get();

    EXPECT_LT(returnedAfter, 1s);
    EXPECT_TRUE(outcome.failed);
    EXPECT_TRUE(has(outcome, "HY008")) << "Operation canceled";
    EXPECT_FALSE(outcome.linkLost);
    EXPECT_EQ(steps, GetParam().progressSeen) << "nothing arrives after the cancel";
    EXPECT_TRUE(server_->waitFor(Kind::Attention, "", 5s));
    EXPECT_TRUE(standin::readBackupSets(directory_.filePath("slow.bak").toStdString()).empty())
        << "the server abandoned the backup";

    odbc::Statement next(*connection);
    odbc::Rows rows;
    const odbc::Outcome after = next.run("select N'after'", &rows);
    EXPECT_FALSE(after.failed);
    ASSERT_EQ(rows.rowCount(), 1u);
    EXPECT_EQ(rows.value(0, 0), "after");
}

INSTANTIATE_TEST_SUITE_P(, StatementCancelPointTest,
                         testing::Values(CancelPoint{"BeforeTheFirstProgress", 0}, CancelPoint{"AfterSomeProgress", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

/// The driver manager does not hold one lock across connections: a second connection works on another thread while
/// the first waits for its BACKUP, as the window's own connection must while the run works.
TEST_F(StatementCancelTest, AnotherConnectionWorksWhileABackupWaits) {
    const auto connection = connect();
    odbc::Statement statement(*connection);
    statement.setQueryTimeout(0);
    auto running = std::async(std::launch::async, [&] { return statement.run(backupStatement()); });
    ASSERT_TRUE(server_->waitFor(Kind::Batch, "", 10s));

    const auto started = Clock::now();
    const auto other = connect();
    odbc::Statement query(*other);
    odbc::Rows rows;
    EXPECT_FALSE(query.run("select N'meanwhile'", &rows).failed);
    EXPECT_EQ(rows.value(0, 0), "meanwhile");
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the backup is still running";

    EXPECT_EQ(SQLCancel(statement.get()), SQL_SUCCESS);
    EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace corvessa
