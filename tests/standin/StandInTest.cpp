// The stand-in driven by the real FreeTDS ODBC driver (and once by FreeTDS's tsql), as the program meets it.

#include "tests/standin/StandIn.h"
#include "tests/standin/OdbcProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace corvessa::standin {
namespace {

using test::natives;
using test::OdbcProbe;
using Outcome = DatabaseBehaviour::Outcome;
using namespace std::chrono_literals;

constexpr const char* Catalogue = "select name from master.dbo.sysdatabases where dbid>1";

/// The backup statement as the program builds it: name bracketed with ] doubled, literals with ' doubled.
std::string backupStatement(const std::string& database, const std::filesystem::path& file) {
    auto doubled = [](std::string s, char c) {
        for (std::size_t at = s.find(c); at != std::string::npos; at = s.find(c, at + 2))
            s.insert(at, 1, c);
        return s;
    };
    return "backup database [" + doubled(database, ']') + "] to disk='" + doubled(file.string(), '\'') +
           "' with noinit,nounload,name=N'XD_数据库" + doubled(database, '\'') + "备份',noskip,stats=10,noformat";
}

bool contains(const std::vector<long>& numbers, long n) {
    return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

class StandInTest : public ::testing::Test {
protected:
    static Config config() {
        Config c;
        c.databases = {{"shop", Outcome::Succeed, 0ms},        {"测试库", Outcome::Succeed, 0ms},
                       {"Shop", Outcome::Succeed, 0ms},        {"o'k]db", Outcome::Succeed, 0ms},
                       {"slow", Outcome::Succeed, 3000ms},     {"broken", Outcome::UnwritableDirectory, 0ms},
                       {"flaky", Outcome::DropConnection, 0ms}};
        c.logins = {{"sa", "secret"}, {"odd", "p;w=x 密码"}};
        return c;
    }

    StandInTest() : dir_(std::filesystem::temp_directory_path() / ("standin-test-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~StandInTest() override { std::filesystem::remove_all(dir_); }

    void connect() { ASSERT_TRUE(db_.connect(server_.port(), "UID=sa;PWD=secret").ok()); }

    std::filesystem::path dir_;
    StandInServer server_{config()};
    OdbcProbe db_;
};

TEST_F(StandInTest, LoginsAreCheckedAndJournaledAsReceived) {
    struct Case {
        std::string login;
        std::vector<long> refusal; ///< empty: accepted
        std::string user, password, database;
    };
    const Case cases[] = {
        {"UID=sa;PWD=secret", {}, "sa", "secret", ""},
        {"UID=odd;PWD={p;w=x 密码};Database=测试库", {}, "odd", "p;w=x 密码", "测试库"},
        {"UID=sa;PWD=wrong", {18456}, "sa", "wrong", ""},
        {"UID=Sa;PWD=secret", {18456}, "Sa", "secret", ""},
        {"UID=sa;PWD=secret;Database=nosuch", {4060, 18456}, "sa", "secret", "nosuch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        server_.clearJournal();
        OdbcProbe probe;
        auto step = probe.connect(server_.port(), c.login);
        EXPECT_EQ(step.ok(), c.refusal.empty());
        for (long n : c.refusal)
            EXPECT_TRUE(contains(natives({step}), n));
        for (const auto& d : step.diagnostics) {
            if (d.native == 18456) { // SQL Server's own words, as FreeTDS passes them on
                EXPECT_EQ(d.text, "[FreeTDS][SQL Server]Login failed for user '" + c.user + "'.");
            }
        }
        auto journal = server_.journal();
        auto e = *std::find_if(journal.begin(), journal.end(), [](const JournalEntry& j) {
            return j.kind == JournalEntry::Kind::Login || j.kind == JournalEntry::Kind::LoginFailed;
        });
        EXPECT_EQ(e.kind, c.refusal.empty() ? JournalEntry::Kind::Login : JournalEntry::Kind::LoginFailed);
        EXPECT_EQ(e.text, c.user);
        EXPECT_EQ(e.password, c.password);
        EXPECT_EQ(e.database, c.database);
        EXPECT_FALSE(e.integrated);
    }
}

TEST_F(StandInTest, CatalogueListsConfiguredDatabasesInOrder) {
    connect();
    ASSERT_TRUE(db_.execute(Catalogue).ok());
    EXPECT_EQ(db_.fetchColumn(),
              (std::vector<std::string>{"shop", "测试库", "Shop", "o'k]db", "slow", "broken", "flaky"}));
    EXPECT_EQ(server_.journal().back().text, Catalogue);

    const std::string select = "SELECT N'中文 ok 😀' AS t";
    ASSERT_TRUE(db_.execute(select).ok());
    EXPECT_EQ(db_.fetchColumn(), std::vector<std::string>{"中文 ok 😀"});
    EXPECT_EQ(server_.journal().back().text, select);
}

TEST_F(StandInTest, BackupReportsProgressLiveAndAppendsOneSetPerStatement) {
    connect();
    for (const std::string database : {"shop", "测试库", "o'k]db"}) {
        SCOPED_TRACE(database);
        const auto file = dir_ / (database + "_2024-1-5.bak");
        for (std::size_t round = 1; round <= 2; ++round) {
            auto steps = db_.run(backupStatement(database, file));
            // one progress message per call, so the client sees each step as it happens
            ASSERT_EQ(steps.size(), 12u);
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(steps[i].rc, SQL_SUCCESS_WITH_INFO);
                ASSERT_EQ(steps[i].diagnostics.size(), 1u);
                EXPECT_EQ(steps[i].diagnostics[0].native, 3211);
                EXPECT_NE(steps[i].diagnostics[0].text.find(std::to_string(10 * (i + 1)) + " percent processed."),
                          std::string::npos);
            }
            EXPECT_EQ(natives({steps[10]}), (std::vector<long>{4035, 4035, 3014}));
            EXPECT_EQ(steps[11].rc, SQL_NO_DATA);

            auto sets = readBackupSets(file);
            ASSERT_EQ(sets.size(), round);
            EXPECT_EQ(sets.back().database, database);
            EXPECT_EQ(sets.back().name, "XD_数据库" + database + "备份");
        }
    }
}

TEST_F(StandInTest, RefusedStatementsCarrySqlServerNumbersAndWriteNothing) {
    const auto file = dir_ / "x.bak";
    const std::string valid = backupStatement("shop", file);
    struct Case {
        std::string sql;
        std::vector<long> expected;
    };
    const Case cases[] = {
        {backupStatement("nosuch", file), {911, 3013}},
        {backupStatement("SHOP", file), {911, 3013}},
        {backupStatement("shop", dir_ / "missing" / "x.bak"), {3201, 3013}},
        {backupStatement("shop", "D:\\bak\\x.bak"), {3201, 3013}},
        {backupStatement("broken", file), {3201, 3013}},
        {"backup database [shop] to disk='" + file.string() + " with noinit", {105, 102}},
        {"backup database [shop to disk='" + file.string() + "'", {105, 102}},
        {valid + " garbage", {102}},
        {valid + ",stats=", {102}},
        {valid + ",frobnicate", {155}},
        {"begin tran " + valid, {3021, 3013}},
        {"set implicit_transactions on select 1 " + valid, {3021, 3013}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        OdbcProbe probe;
        ASSERT_TRUE(probe.connect(server_.port(), "UID=sa;PWD=secret").ok());
        auto steps = probe.run(c.sql);
        EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const auto& s) { return s.rc == SQL_ERROR; }));
        EXPECT_EQ(natives(steps), c.expected);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

TEST_F(StandInTest, TransactionsFromBatchesAndAutocommitOffBlockBackup) {
    connect();
    const std::string backup = backupStatement("shop", dir_ / "shop.bak");
    auto backupNatives = [&] { return natives(db_.run(backup)); };

    // FreeTDS reports SQL_NO_DATA for a statement without rows or row count
    ASSERT_EQ(db_.execute("begin transaction").rc, SQL_NO_DATA);
    EXPECT_EQ(backupNatives(), (std::vector<long>{3021, 3013}));
    ASSERT_EQ(db_.execute("commit").rc, SQL_NO_DATA);
    EXPECT_TRUE(contains(backupNatives(), 3014));

    ASSERT_TRUE(db_.setAutocommit(false).ok()); // FreeTDS opens a transaction at once (TM_BEGIN_XACT)
    EXPECT_EQ(backupNatives(), (std::vector<long>{3021, 3013}));
    ASSERT_TRUE(db_.endTransaction(true).ok()); // commits and begins the next transaction at once
    EXPECT_EQ(backupNatives(), (std::vector<long>{3021, 3013}));
    ASSERT_TRUE(db_.setAutocommit(true).ok()); // ... and rolls it back
    EXPECT_TRUE(contains(backupNatives(), 3014));

    std::vector<std::string> requests;
    for (const auto& e : server_.journal())
        if (e.kind == JournalEntry::Kind::TransactionRequest)
            requests.push_back(e.text);
    EXPECT_EQ(requests, (std::vector<std::string>{"begin", "commit", "rollback"}));
    EXPECT_EQ(readBackupSets(dir_ / "shop.bak").size(), 2u);
}

TEST_F(StandInTest, AbortedBackupLeavesTheFileAsItWas) {
    connect();
    const auto file = dir_ / "shared.bak";
    ASSERT_TRUE(contains(natives(db_.run(backupStatement("shop", file))), 3014));

    // Freeing the statement after "10 percent" sends ATTENTION; the connection stays usable.
    auto first = db_.execute(backupStatement("slow", file));
    ASSERT_EQ(natives({first}), std::vector<long>{3211});
    db_.freeStatement();
    EXPECT_TRUE(server_.waitFor(JournalEntry::Kind::Attention, "", 5s));
    ASSERT_TRUE(db_.execute("SELECT N'after'").ok());
    EXPECT_EQ(db_.fetchColumn(), std::vector<std::string>{"after"});

    // A server that drops the connection midway.
    auto steps = db_.run(backupStatement("flaky", file));
    EXPECT_EQ(steps.back().rc, SQL_ERROR);
    const auto seen = natives(steps);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3211), 5);
    EXPECT_TRUE(server_.waitFor(JournalEntry::Kind::Disconnect, "", 5s));

    auto sets = readBackupSets(file);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].database, "shop");
}

/// A server restart: stopping closes every connection and the port; starting listens on the same port again, and
/// the journal goes on.
TEST_F(StandInTest, RestartsOnTheSamePort) {
    connect();
    const std::uint16_t port = server_.port();
    server_.stop();
    EXPECT_FALSE(server_.running());
    EXPECT_TRUE(server_.waitFor(JournalEntry::Kind::Disconnect, "", 5s));
    EXPECT_FALSE(db_.execute("SELECT 1 AS x").ok()) << "the connection ended with the server";
    EXPECT_FALSE(OdbcProbe().connect(port, "UID=sa;PWD=secret").ok()) << "nothing listens";

    server_.start();
    EXPECT_TRUE(server_.running());
    EXPECT_EQ(server_.port(), port);
    OdbcProbe again;
    ASSERT_TRUE(again.connect(port, "UID=sa;PWD=secret").ok());
    ASSERT_TRUE(again.execute("SELECT N'back' AS x").ok());
    EXPECT_EQ(again.fetchColumn(), std::vector<std::string>{"back"});
    std::vector<int> logins;
    for (const auto& e : server_.journal())
        if (e.kind == JournalEntry::Kind::Login)
            logins.push_back(e.connection);
    EXPECT_EQ(logins, (std::vector<int>{1, 2}));
}

TEST(StandInIntegratedLogin, KerberosTokenFromFreeTdsIsAnIntegratedLogin) {
    const auto dir = std::filesystem::temp_directory_path() / ("standin-krb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        Config config;
        config.acceptIntegrated = accept;
        StandInServer server(config);
        auto files = writeKerberosFiles(dir, server.port());
        ::setenv("KRB5_CONFIG", files.config.c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + files.cache.string()).c_str(), 1);
        OdbcProbe probe;
        auto step = probe.connect(server.port(), "Trusted_Connection=Yes");
        EXPECT_EQ(step.ok(), accept);
        EXPECT_EQ(contains(natives({step}), 18456), !accept);
        auto journal = server.journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal[0].kind, accept ? JournalEntry::Kind::Login : JournalEntry::Kind::LoginFailed);
        EXPECT_TRUE(journal[0].integrated);
        EXPECT_GT(journal[0].sspiBytes, 0u);
        EXPECT_EQ(journal[0].text, "");
    }
    ::unsetenv("KRB5_CONFIG");
    ::unsetenv("KRB5CCNAME");
    std::filesystem::remove_all(dir);
}

/// The program, started with --port 0, answered by FreeTDS's own command-line client.
TEST(StandInProgram, AnswersTsql) {
    const auto dir = std::filesystem::temp_directory_path() / ("standin-tsql-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl(CORVESSA_STANDIN_EXE, CORVESSA_STANDIN_EXE, "--port", "0", "--database", "shop", "--database",
                "测试库:ok@0", "--login", "sa:pw", "--journal", (dir / "journal.txt").c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    const std::string first = line;
    ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
    const std::string port = first.substr(first.rfind(':') + 1, first.find_last_not_of("\n") - first.rfind(':'));

    const auto file = dir / "shop.bak";
    std::ofstream(dir / "input.sql") << Catalogue << "\ngo\n" << backupStatement("shop", file) << "\ngo\nexit\n";
    const std::string command = "TDSVER=7.4 tsql -H 127.0.0.1 -p " + port + " -U sa -P pw < " +
                                (dir / "input.sql").string() + " > " + (dir / "output.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(stream);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto slurp = [](const std::filesystem::path& p) {
        std::stringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    };
    const std::string output = slurp(dir / "output.txt"), journal = slurp(dir / "journal.txt");
    for (const char* expected : {"测试库", "(2 rows affected)", "100 percent processed.", "successfully processed"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << " in:\n" << output;
    EXPECT_EQ(readBackupSets(file).size(), 1u);
    for (const char* expected : {"LOGIN 1 user=sa password=pw database=", "BATCH 1 select name from", "DISCONNECT 1"})
        EXPECT_NE(journal.find(expected), std::string::npos) << expected << " in:\n" << journal;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace corvessa::standin
