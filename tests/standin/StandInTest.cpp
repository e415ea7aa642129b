// The stand-in driven by the real FreeTDS ODBC driver (and once by FreeTDS's tsql), as the program meets it.

#include "tests/standin/StandIn.h"
#include "tests/standin/Certificates.h"
#include "tests/standin/OdbcProbe.h"
#include "tests/standin/Wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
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
std::string backupStatement(const std::string& database, const std::filesystem::path& file,
                            const std::string& stats = ",stats=10") {
    // Doubles each occurrence of c: after inserting the copy at `at`, the search resumes at at +
    // 2, past both characters, so "o'k]db" with ']' becomes "o'k]]db" and the new copy is not
    // found again.
    auto doubled = [](std::string s, char c) {
        for (std::size_t at = s.find(c); at != std::string::npos; at = s.find(c, at + 2))
            s.insert(at, 1, c);
        return s;
    };
    // The database name is doubled separately for the bracketed identifier (']') and for the NAME
    // literal ('\''), so "o'k]db" appears as [o'k]]db] and N'XD_数据库o''k]db备份'; the stats argument
    // is spliced in just before noformat.
    return "backup database [" + doubled(database, ']') + "] to disk='" + doubled(file.string(), '\'') +
           "' with noinit,nounload,name=N'XD_数据库" + doubled(database, '\'') + "备份',noskip" + stats + ",noformat";
}

/// The program's login with the whole session in TLS.
const std::string SaLogin = "UID=sa;PWD=secret;Encryption=require";

// Linear membership test over the native error numbers of a step; order and duplicates do not
// matter.
bool contains(const std::vector<long>& numbers, long n) {
    return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

// Each test gets a fresh server on a free port built from config(), a scratch directory and one
// probe; members are built in declaration order, so the server is listening before db_ exists.
class StandInTest : public ::testing::Test {
protected:
    static Config config() {
        Config c;
        // The catalogue covers names that differ only in case ("shop" and "Shop"), a non-ASCII
        // name, one that needs both ']' and '\'' doubling, a 3-second backup that can be
        // interrupted, and one database for each failing outcome.
        c.databases = {{"shop", Outcome::Succeed, 0ms},        {"测试库", Outcome::Succeed, 0ms},
                       {"Shop", Outcome::Succeed, 0ms},        {"o'k]db", Outcome::Succeed, 0ms},
                       {"slow", Outcome::Succeed, 3000ms},     {"broken", Outcome::UnwritableDirectory, 0ms},
                       {"flaky", Outcome::DropConnection, 0ms}};
        // The second password holds ';', '=', a space and non-ASCII text, so a connection string
        // must brace it to pass it intact.
        c.logins = {{"sa", "secret"}, {"odd", "p;w=x 密码"}};
        return c;
    }

    // The directory carries the process id so concurrent test processes do not share it; it is
    // emptied first in case an earlier run left files behind.
    StandInTest() : dir_(std::filesystem::temp_directory_path() / ("standin-test-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~StandInTest() override { std::filesystem::remove_all(dir_); }

    // Logs in as sa with the whole session in TLS, the way the program connects.
    void connect() { ASSERT_TRUE(db_.connect(server_.port(), SaLogin).ok()); }

    std::filesystem::path dir_;
    StandInServer server_{config()};
    OdbcProbe db_;
};

// Each case runs on a new connection after clearing the journal, so the first login entry found
// belongs to that case.
TEST_F(StandInTest, LoginsAreCheckedAndJournaledAsReceived) {
    struct Case {
        std::string login;
        std::vector<long> refusal; ///< empty: accepted
        std::string user, password, database;
    };
    // "Sa" is refused although sa exists, so login names match case-sensitively; an unknown
    // database refuses with 4060 as well as 18456.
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
        // A connection succeeds exactly when no refusal numbers are expected.
        EXPECT_EQ(step.ok(), c.refusal.empty());
        for (long n : c.refusal)
            EXPECT_TRUE(contains(natives({step}), n));
        for (const auto& d : step.diagnostics) {
            // Only the 18456 diagnostics have their wording checked; the 4060 text is left free.
            if (d.native == 18456) { // SQL Server's own words, as FreeTDS passes them on
                EXPECT_EQ(d.text, "[FreeTDS][SQL Server]Login failed for user '" + c.user + "'.");
            }
        }
        // Even a refused login is journaled with the user, the decoded password and the database
        // exactly as the client sent them.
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

// "Shop" follows "shop" as a separate row because names differing in letter case are distinct
// databases.
TEST_F(StandInTest, CatalogueListsConfiguredDatabasesInOrder) {
    connect();
    ASSERT_TRUE(db_.execute(Catalogue).ok());
    EXPECT_EQ(db_.fetchColumn(),
              (std::vector<std::string>{"shop", "测试库", "Shop", "o'k]db", "slow", "broken", "flaky"}));
    // The last journal entry is the batch, recorded with the SQL text unchanged.
    EXPECT_EQ(server_.journal().back().text, Catalogue);

    // The literal mixes CJK, ASCII and a character outside the Basic Multilingual Plane, which
    // needs a surrogate pair in UTF-16, so both directions of the text conversion are exercised.
    const std::string select = "SELECT N'中文 ok 😀' AS t";
    ASSERT_TRUE(db_.execute(select).ok());
    EXPECT_EQ(db_.fetchColumn(), std::vector<std::string>{"中文 ok 😀"});
    EXPECT_EQ(server_.journal().back().text, select);
}

// Each database gets its own file and two rounds; with noinit the second statement appends, so the
// file holds as many sets as rounds run.
TEST_F(StandInTest, BackupReportsProgressLiveAndAppendsOneSetPerStatement) {
    connect();
    for (const std::string database : {"shop", "测试库", "o'k]db"}) {
        SCOPED_TRACE(database);
        const auto file = dir_ / (database + "_2024-1-5.bak");
        for (std::size_t round = 1; round <= 2; ++round) {
            auto steps = db_.run(backupStatement(database, file));
            // one progress message per call, so the client sees each step as it happens
            ASSERT_EQ(steps.size(), 12u);
            for (int i = 0; i < 9; ++i) {
                EXPECT_EQ(steps[i].rc, SQL_SUCCESS_WITH_INFO);
                ASSERT_EQ(steps[i].diagnostics.size(), 1u);
                EXPECT_EQ(steps[i].diagnostics[0].native, 3211);
                EXPECT_NE(steps[i].diagnostics[0].text.find(std::to_string(10 * (i + 1)) + " percent processed."),
                          std::string::npos);
            }
            EXPECT_EQ(natives({steps[9]}), (std::vector<long>{4035, 3211}));
            EXPECT_EQ(natives({steps[10]}), (std::vector<long>{4035, 3014}));
            EXPECT_EQ(steps[11].rc, SQL_NO_DATA);

            auto sets = readBackupSets(file);
            ASSERT_EQ(sets.size(), round);
            EXPECT_EQ(sets.back().database, database);
            // The NAME literal was sent with quotes doubled but is stored undoubled, so "o'k]db"
            // reads back as XD_数据库o'k]db备份.
            EXPECT_EQ(sets.back().name, "XD_数据库" + database + "备份");
        }
    }
}

/// The messages of a backup as SQL Server sends them: progress only when STATS asks for it and at its step; the data
/// file's 4035 before "100 percent processed.", the log file's 4035 after it, 3014 last.
TEST_F(StandInTest, BackupProgressFollowsStats) {
    // One connection serves every case, and all of them append to the same stats.bak.
    connect();
    struct Case {
        std::string stats;
        std::vector<std::string> expected;
    };
    // The data file's 328 pages plus the log's 2 give the 330 of the final message; "on file " is
    // followed by the set's position, which changes between cases.
    const std::string data = "Processed 328 pages for database 'shop', file 'shop' on file ";
    const std::string log = "Processed 2 pages for database 'shop', file 'shop_log' on file ";
    // Without STATS there is no progress at all; bare STATS steps by 10; spaces around '=' are
    // accepted; with 40 the steps are 40 and 80, then 100 comes after the data file's message
    // instead of 120.
    const Case cases[] = {
        {"", {data, log, "BACKUP DATABASE successfully processed 330 pages in "}},
        {",stats=25",
         {"25 percent processed.", "50 percent processed.", "75 percent processed.", data, "100 percent processed.",
          log, "BACKUP DATABASE successfully processed 330 pages in "}},
        {",STATS",
         {"10 percent processed.", "20 percent processed.", "30 percent processed.", "40 percent processed.",
          "50 percent processed.", "60 percent processed.", "70 percent processed.", "80 percent processed.",
          "90 percent processed.", data, "100 percent processed.", log, "BACKUP DATABASE successfully processed"}},
        {",stats = 40",
         {"40 percent processed.", "80 percent processed.", data, "100 percent processed.", log,
          "BACKUP DATABASE successfully processed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stats);
        std::vector<std::string> texts;
        // All diagnostics of all steps are flattened, so the size check also catches extra or
        // missing messages.
        for (const auto& step : db_.run(backupStatement("shop", dir_ / "stats.bak", c.stats)))
            for (const auto& d : step.diagnostics)
                texts.push_back(d.text);
        ASSERT_EQ(texts.size(), c.expected.size()) << ::testing::PrintToString(texts);
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_NE(texts[i].find(c.expected[i]), std::string::npos) << texts[i];
    }
}

// Every case uses a new connection, so a transaction opened by one statement cannot leak into the
// next, and none of them may create x.bak.
TEST_F(StandInTest, RefusedStatementsCarrySqlServerNumbersAndWriteNothing) {
    const auto file = dir_ / "x.bak";
    const std::string valid = backupStatement("shop", file);
    struct Case {
        std::string sql;
        std::vector<long> expected;
    };
    // Unknown names, including "SHOP" in the wrong case, give 911; an unusable path, a
    // drive-letter path or the broken database give 3201; quoting errors give 105 and 102; extra
    // text or an empty STATS give 102; an unknown option gives 155; a transaction open around the
    // backup gives 3021 with 3013.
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
        {"frobnicate the widgets", {102}},
        {"select * from t", {102}},
        {"begin distributed " + valid, {102}},
        {"{call nosuch_procedure}", {2812}},
        {"begin tran " + valid, {3021, 3013}},
        {"set implicit_transactions on select 1 " + valid, {3021, 3013}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        OdbcProbe probe;
        ASSERT_TRUE(probe.connect(server_.port(), SaLogin).ok());
        auto steps = probe.run(c.sql);
        EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const auto& s) { return s.rc == SQL_ERROR; }));
        EXPECT_EQ(natives(steps), c.expected);
        // Every refusal happens before anything is written, so the file never appears.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// An explicit transaction in a batch and autocommit off must both block the backup; only the
// driver's transaction-manager requests are journaled as TransactionRequest, not the batch
// statements.
TEST_F(StandInTest, TransactionsFromBatchesAndAutocommitOffBlockBackup) {
    connect();
    const std::string backup = backupStatement("shop", dir_ / "shop.bak");
    // Runs the same backup on the fixture's connection each time and returns just the native
    // numbers.
    auto backupNatives = [&] { return natives(db_.run(backup)); };

    // FreeTDS reports SQL_NO_DATA for a statement without rows or row count
    ASSERT_EQ(db_.execute("begin transaction").rc, SQL_NO_DATA);
    EXPECT_EQ(backupNatives(), (std::vector<long>{3021, 3013}));
    ASSERT_EQ(db_.execute("commit").rc, SQL_NO_DATA);
    EXPECT_TRUE(contains(backupNatives(), 3014));

    // The driver begins the transaction as soon as autocommit is switched off, before any
    // statement is sent.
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
    // The begin of setAutocommit(false), the commit of endTransaction and the rollback of
    // setAutocommit(true); the batch "begin transaction" and "commit" are not among them.
    EXPECT_EQ(requests, (std::vector<std::string>{"begin", "commit", "rollback"}));
    // Only the backup after the batch commit and the one after autocommit came back succeeded; the
    // three blocked ones wrote nothing.
    EXPECT_EQ(readBackupSets(dir_ / "shop.bak").size(), 2u);
}

// A completed backup first puts one set in the file; the cancelled and the dropped backups that
// follow must leave it with exactly that set.
TEST_F(StandInTest, AbortedBackupLeavesTheFileAsItWas) {
    connect();
    const auto file = dir_ / "shared.bak";
    ASSERT_TRUE(contains(natives(db_.run(backupStatement("shop", file))), 3014));

    // Freeing the statement after "10 percent" sends ATTENTION; the connection stays usable.
    auto first = db_.execute(backupStatement("slow", file));
    // With "slow" taking 3 seconds, execute returns with only the first progress message, 10
    // percent, while the server is still working.
    ASSERT_EQ(natives({first}), std::vector<long>{3211});
    db_.freeStatement();
    // ATTENTION reaches the server asynchronously after the free, so the journal is polled rather
    // than read at once.
    EXPECT_TRUE(server_.waitFor(JournalEntry::Kind::Attention, "", 5s));
    ASSERT_TRUE(db_.execute("SELECT N'after'").ok());
    EXPECT_EQ(db_.fetchColumn(), std::vector<std::string>{"after"});

    // A server that drops the connection midway.
    auto steps = db_.run(backupStatement("flaky", file));
    EXPECT_EQ(steps.back().rc, SQL_ERROR);
    const auto seen = natives(steps);
    // "flaky" drops the socket after 50 percent, so the client sees exactly the steps 10 to 50.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3211), 5);
    EXPECT_TRUE(server_.waitFor(JournalEntry::Kind::Disconnect, "", 5s));

    auto sets = readBackupSets(file);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].database, "shop");
}

/// What the client asks for and what the server offers decide how much travels in TLS, as on SQL Server; a client
/// that requires encryption from a server without it never sends its login.
TEST(StandInEncryption, PreLoginDecidesWhatTravelsInTls) {
    // One row per pairing of server setting and client request, listing what the PRELOGIN carried
    // and how the login then arrived.
    struct Case {
        Encryption server;
        std::string client;              ///< FreeTDS's Encryption= value
        std::string asked;               ///< what the PRELOGIN carried
        std::optional<Encryption> login; ///< how the login arrived; nullopt: no login was sent
    };
    const Case cases[] = {
        {Encryption::None, "request", "off", Encryption::None},
        {Encryption::None, "require", "on", std::nullopt},
        {Encryption::LoginOnly, "request", "off", Encryption::LoginOnly},
        {Encryption::LoginOnly, "require", "on", Encryption::WholeSession},
        {Encryption::LoginOnly, "off", "not supported", Encryption::None},
        {Encryption::WholeSession, "request", "off", Encryption::WholeSession},
        {Encryption::WholeSession, "require", "on", Encryption::WholeSession},
    };
    // The directory is shared by all cases; each case's server appends to the same shop.bak.
    const auto dir = std::filesystem::temp_directory_path() / ("standin-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& c : cases) {
        // The server mode is printed as its enumerator's integer value: 0 None, 1 LoginOnly, 2
        // WholeSession.
        SCOPED_TRACE(c.client + " against server mode " + std::to_string(static_cast<int>(c.server)));
        Config config;
        config.encryption = c.server;
        // 200 ms is long enough for the second backup to be cancelled after its first progress
        // message.
        config.databases = {{"shop", DatabaseBehaviour::Outcome::Succeed, 200ms}};
        config.logins = {{"sa", "secret"}};
        // A new server per case, since the encryption setting is fixed at construction.
        StandInServer server(config);
        OdbcProbe probe;
        const auto connected = probe.connect(server.port(), "UID=sa;PWD=secret;Encryption=" + c.client);
        // Connecting succeeds exactly when a login was sent; the client that requires TLS from a
        // server without it gives up first.
        ASSERT_EQ(connected.ok(), c.login.has_value());

        const auto journal = server.journal();
        ASSERT_FALSE(journal.empty());
        // The PRELOGIN is the first entry of every connection, whatever follows.
        EXPECT_EQ(journal[0].kind, JournalEntry::Kind::PreLogin);
        EXPECT_EQ(journal[0].text, c.asked);
        const bool handshake = std::any_of(journal.begin(), journal.end(), [](const JournalEntry& e) {
            return e.kind == JournalEntry::Kind::Handshake && e.text == "TLSv1.2";
        });
        // A TLS 1.2 handshake takes place whenever the login did not travel in clear text, which
        // includes the login-only case.
        EXPECT_EQ(handshake, c.login && *c.login != Encryption::None);
        const auto login = std::find_if(journal.begin(), journal.end(), [](const JournalEntry& e) {
            return e.kind == JournalEntry::Kind::Login || e.kind == JournalEntry::Kind::LoginFailed;
        });
        // Without a login there is no session to check further.
        if (!c.login) {
            EXPECT_EQ(login, journal.end()) << "the login was sent";
            continue;
        }
        ASSERT_NE(login, journal.end());
        EXPECT_EQ(login->encryption, *c.login);
        EXPECT_EQ(login->password, "secret");

        // The session goes on over whatever was agreed: rows, progress, and a cancel in the middle of a backup.
        ASSERT_TRUE(probe.execute(Catalogue).ok());
        EXPECT_EQ(probe.fetchColumn(), std::vector<std::string>{"shop"});
        // The first backup runs to completion; the second is cancelled after its first message to
        // show that ATTENTION works over the agreed encryption.
        EXPECT_TRUE(contains(natives(probe.run(backupStatement("shop", dir / "shop.bak"))), 3014));
        ASSERT_EQ(natives({probe.execute(backupStatement("shop", dir / "shop.bak"))}), std::vector<long>{3211});
        probe.freeStatement();
        EXPECT_TRUE(server.waitFor(JournalEntry::Kind::Attention, "", 5s));
        ASSERT_TRUE(probe.execute("SELECT N'after'").ok());
        EXPECT_EQ(probe.fetchColumn(), std::vector<std::string>{"after"});
    }
    std::filesystem::remove_all(dir);
}

/// Sends a PRELOGIN that declines encryption and then a LOGIN7 with this user and password and no security token,
/// as a client of its own would; returns the server's answer to the login (its tokens).
wire::Bytes rawLogin(std::uint16_t port, const std::string& user, const std::string& password) {
    // A bare loopback TCP client that speaks TDS itself, so it can send a LOGIN7 that FreeTDS
    // would never build.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If nothing listens the answer is empty, which firstError reads as no error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // Frames one message, sends it whole, then reads packets until one whose status has the
    // end-of-message bit, concatenating their payloads; a short read ends with what was gathered
    // so far.
    auto exchange = [&](std::uint8_t type, const wire::Bytes& payload) {
        const wire::Bytes packets = wire::frame(type, payload, 0, 4096, true);
        if (::send(fd, packets.data(), packets.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packets.size()))
            return wire::Bytes{};
        wire::Bytes answer;
        for (bool last = false; !last;) {
            std::uint8_t header[8];
            if (::recv(fd, header, 8, MSG_WAITALL) != 8)
                break;
            // The header's bytes 2 and 3 hold the packet length big-endian, header included: 0x00
            // 0x30 means 48 bytes, so 40 of payload follow.
            const std::size_t length = ((header[2] << 8) | header[3]) - 8;
            const std::size_t at = answer.size();
            answer.resize(at + length);
            if (::recv(fd, answer.data() + at, length, MSG_WAITALL) != static_cast<ssize_t>(length))
                break;
            last = header[1] & 0x01;
        }
        return answer;
    };
    // VERSION and ENCRYPTION = not supported
    exchange(wire::PreLogin, {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF, 9, 0, 0, 0, 0, 0,
                              wire::EncryptNotSupported});
    auto utf16 = [](const std::string& text, bool obfuscate) {
        wire::Bytes bytes;
        for (char16_t unit : wire::utf8ToUtf16(text))
            for (std::uint8_t b : {static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8)})
                bytes.push_back(obfuscate ? static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5) : b);
        return bytes;
    };
    // The fixed part of 94 zero bytes; fields not set here stay zero or empty.
    wire::Bytes login(94, 0);
    // Writes a 32-bit value little-endian at the given offset of the login record.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            login[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(4, 0x74000004);
    // The same 4096 the framing call is given.
    put32(8, 4096);
    login[24] = 0xE0;
    login[25] = 0x03; // OptionFlags2: no integrated security
    const std::pair<std::size_t, wire::Bytes> fields[] = {
        {40, utf16(user, false)}, {44, utf16(password, true)}, {48, utf16("raw", false)}};
    for (const auto& [at, value] : fields) {
        // Each offset is the record's current size, so the first variable field starts at 94 and
        // each next one right after the previous.
        login[at] = static_cast<std::uint8_t>(login.size() & 0xFF);
        login[at + 1] = static_cast<std::uint8_t>(login.size() >> 8);
        // The count is in UTF-16 units and only its low byte is written, which holds values up to
        // 255.
        login[at + 2] = static_cast<std::uint8_t>(value.size() / 2);
        login.insert(login.end(), value.begin(), value.end());
    }
    // The total length is written last, once all variable fields are appended.
    put32(0, static_cast<std::uint32_t>(login.size()));
    const wire::Bytes answer = exchange(wire::Login7, login);
    ::close(fd);
    return answer;
}

/// The number and text of the first ERROR token of an answer; 0 when there is none.
std::pair<long, std::string> firstError(const wire::Bytes& tokens) {
    // Stopping while at + 11 is within bounds keeps the reads of the length bytes at offsets 9 and
    // 10 inside the buffer.
    for (std::size_t at = 0; at + 11 < tokens.size(); ++at)
        if (tokens[at] == 0xAA) {
            // The number is assembled from three little-endian bytes, which is enough for 18456.
            const long number = tokens[at + 3] | (tokens[at + 4] << 8) | (tokens[at + 5] << 16);
            const std::size_t units = tokens[at + 9] | (tokens[at + 10] << 8);
            // The text length is clamped to the bytes actually present, so a truncated answer
            // still yields a partial message.
            return {number, wire::utf16leToUtf8(tokens.data() + at + 11, std::min(2 * units, tokens.size() - at - 11))};
        }
    return {0, ""};
}

// FreeTDS turns an empty user name into a Kerberos login, so only a client of our own can send a blank SQL login.
TEST(StandInLogin, BlankSqlLoginIsRefusedNotTakenAsIntegrated) {
    Config config;
    // A configured login with an empty name and password is there to show that an empty user name
    // is refused even when it matches.
    config.logins = {{"sa", "secret"}, {"", ""}}; // even a configured blank login must not let it in
    StandInServer server(config);
    // Both an empty and a non-empty password must be refused with the same message.
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"", ""}, {"", "secret"}}) {
        SCOPED_TRACE("password " + password);
        server.clearJournal();
        const auto [number, text] = firstError(rawLogin(server.port(), user, password));
        EXPECT_EQ(number, 18456);
        EXPECT_EQ(text, "Login failed for user ''.");
        const auto journal = server.journal();
        const auto login = std::find_if(journal.begin(), journal.end(), [](const JournalEntry& e) {
            return e.kind == JournalEntry::Kind::Login || e.kind == JournalEntry::Kind::LoginFailed;
        });
        ASSERT_NE(login, journal.end());
        EXPECT_EQ(login->kind, JournalEntry::Kind::LoginFailed);
        EXPECT_FALSE(login->integrated);
        // The PRELOGIN declined encryption, so the login arrived in clear text.
        EXPECT_EQ(login->encryption, Encryption::None);
    }
    // The same raw client with a valid login gets no error token.
    EXPECT_EQ(firstError(rawLogin(server.port(), "sa", "secret")).first, 0) << "the raw client itself works";
}

TEST(StandInLogin, LoginAckCarriesTheConfiguredVersion) {
    // The minor number is padded to two digits in what the client reports: "15.0.2000" becomes
    // "15.00.2000", while "10.50.1600" stays as it is.
    for (const auto& [configured, reported] : {std::pair<std::string, std::string>{"15.0.2000", "15.00.2000"},
                                               {"16.0.4135", "16.00.4135"},
                                               {"10.50.1600", "10.50.1600"}}) {
        SCOPED_TRACE(configured);
        Config config;
        config.logins = {{"sa", "secret"}};
        config.serverVersion = configured;
        StandInServer server(config);
        OdbcProbe probe;
        ASSERT_TRUE(probe.connect(server.port(), SaLogin).ok());
        EXPECT_EQ(probe.serverVersion(), reported);
    }
    Config bad;
    // A version without minor and build parts is not "major.minor.build".
    bad.serverVersion = "16";
    EXPECT_THROW(StandInServer{bad}, std::invalid_argument);
}

TEST_F(StandInTest, CatalogueNamesAreSysname) {
    connect();
    ASSERT_TRUE(db_.execute(Catalogue).ok());
    // The column is declared 128 characters wide, the length of a sysname.
    EXPECT_EQ(db_.columnSize(1), 128u);
    Config tooLong;
    // 129 characters is one past the sysname limit and is refused at construction; 128 is
    // accepted.
    tooLong.databases = {{std::string(129, 'x')}};
    EXPECT_THROW(StandInServer{tooLong}, std::invalid_argument);
    tooLong.databases = {{std::string(128, 'x')}};
    EXPECT_NO_THROW(StandInServer{tooLong});
}

/// A server restart: stopping closes every connection and the port; starting listens on the same port again, and
/// the journal goes on.
TEST_F(StandInTest, RestartsOnTheSamePort) {
    // The probe's connection is number 1; it must die with the stop.
    connect();
    const std::uint16_t port = server_.port();
    server_.stop();
    EXPECT_FALSE(server_.running());
    EXPECT_TRUE(server_.waitFor(JournalEntry::Kind::Disconnect, "", 5s));
    EXPECT_FALSE(db_.execute("SELECT 1 AS x").ok()) << "the connection ended with the server";
    EXPECT_FALSE(OdbcProbe().connect(port, "UID=sa;PWD=secret").ok()) << "nothing listens";

    server_.start();
    EXPECT_TRUE(server_.running());
    // The port is kept across the restart, as port() reports while stopped too.
    EXPECT_EQ(server_.port(), port);
    OdbcProbe again;
    ASSERT_TRUE(again.connect(port, "UID=sa;PWD=secret").ok());
    ASSERT_TRUE(again.execute("SELECT N'back' AS x").ok());
    EXPECT_EQ(again.fetchColumn(), std::vector<std::string>{"back"});
    std::vector<int> logins;
    for (const auto& e : server_.journal())
        if (e.kind == JournalEntry::Kind::Login)
            logins.push_back(e.connection);
    // Connection numbering and the journal continue across the restart, so the new login is
    // connection 2; the refused attempt while stopped never reached the server.
    EXPECT_EQ(logins, (std::vector<int>{1, 2}));
}

TEST(StandInIntegratedLogin, KerberosTokenFromFreeTdsIsAnIntegratedLogin) {
    // One directory for the Kerberos files of both cases; each case writes files for its own
    // server's port.
    const auto dir = std::filesystem::temp_directory_path() / ("standin-krb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        Config config;
        config.acceptIntegrated = accept;
        StandInServer server(config);
        // The client reads the config and cache from these variables, so they are set before the
        // probe connects.
        auto files = writeKerberosFiles(dir, server.port());
        ::setenv("KRB5_CONFIG", files.config.c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + files.cache.string()).c_str(), 1);
        OdbcProbe probe;
        // No user name, so FreeTDS sends a Kerberos token built from the cache instead of a SQL
        // login.
        auto step = probe.connect(server.port(), "Trusted_Connection=Yes");
        EXPECT_EQ(step.ok(), accept);
        EXPECT_EQ(contains(natives({step}), 18456), !accept);
        auto journal = server.journal();
        const auto login = std::find_if(journal.begin(), journal.end(), [](const JournalEntry& e) {
            return e.kind == JournalEntry::Kind::Login || e.kind == JournalEntry::Kind::LoginFailed;
        });
        ASSERT_NE(login, journal.end());
        EXPECT_EQ(login->kind, accept ? JournalEntry::Kind::Login : JournalEntry::Kind::LoginFailed);
        // Accepted or refused, the login is journaled as integrated with a non-empty token and no
        // user name.
        EXPECT_TRUE(login->integrated);
        EXPECT_GT(login->sspiBytes, 0u);
        EXPECT_EQ(login->text, "");
    }
    ::unsetenv("KRB5_CONFIG");
    ::unsetenv("KRB5CCNAME");
    std::filesystem::remove_all(dir);
}

/// The program, started with --port 0, answered by FreeTDS's own command-line client over TLS, with the server's
/// certificate verified: once with a certificate and key given on the command line, once with the certificate the
/// program makes itself and the authority it writes out.
TEST(StandInProgram, AnswersTsqlOverVerifiedTls) {
    // One directory holds the authority, the server credentials, the journal, the configuration
    // and the tsql input and output.
    const auto dir = std::filesystem::temp_directory_path() / ("standin-tsql-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The certificate is issued for "localhost", the host name written into the client
    // configuration.
    const CertificateAuthority authority("Tsql Test CA");
    const Credentials credentials = authority.issue({"localhost"});
    writeTextFile(dir / "ca.pem", authority.certificatePem());
    writeTextFile(dir / "server.pem", credentials.certificatePem);
    writeTextFile(dir / "server.key", credentials.keyPem);
    struct Case {
        std::vector<std::string> options;
        std::filesystem::path authority;
    };
    // The first case verifies against the test's own authority with the certificate passed in; the
    // second against the authority the program writes for the certificate it makes itself.
    const Case cases[] = {
        {{"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string()}, dir / "ca.pem"},
        {{"--write-ca", (dir / "written-ca.pem").string()}, dir / "written-ca.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0]);
        // The journal is removed so only this run's entries are checked.
        std::filesystem::remove(dir / "journal.txt");
        std::vector<std::string> arguments{CORVESSA_STANDIN_EXE,
                                           "--port",
                                           "0",
                                           "--database",
                                           "shop",
                                           "--database",
                                           "测试库:ok@0",
                                           "--login",
                                           "sa:pw",
                                           "--journal",
                                           (dir / "journal.txt").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        // A pipe carries the child's standard output, whose first line reports the port chosen.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        // In the child, standard output goes to the pipe before the program is executed; 127 marks
        // a failed exec.
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : arguments)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(CORVESSA_STANDIN_EXE, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The read end is wrapped in a stream so the first line can be read with fgets.
        FILE* stream = ::fdopen(out[0], "r");
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
        const std::string first = line;
        ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
        const std::string port = first.substr(first.rfind(':') + 1, first.find_last_not_of("\n") - first.rfind(':'));

        // Verification needs a freetds.conf section; FreeTDS checks the name "localhost" against the certificate.
        std::ofstream(dir / "freetds.conf")
            << "[standin]\n\thost = localhost\n\tport = " << port
            << "\n\ttds version = 7.4\n\tencryption = require\n\tca file = " << c.authority.string() << "\n";
        // The backup file is removed so exactly one set is expected in it.
        const auto file = dir / "shop.bak";
        std::filesystem::remove(file);
        // Two batches, each ended by "go": the catalogue query, then the backup, then exit.
        std::ofstream(dir / "input.sql") << Catalogue << "\ngo\n" << backupStatement("shop", file) << "\ngo\nexit\n";
        // The configuration is named through FREETDSCONF, and all output goes to one file for the
        // checks that follow.
        const std::string command = "FREETDSCONF=" + (dir / "freetds.conf").string() +
                                    " tsql -S standin -U sa -P pw < " + (dir / "input.sql").string() + " > " +
                                    (dir / "output.txt").string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        ::kill(child, SIGTERM);
        // SIGTERM must make the program exit normally with status 0.
        int status = 0;
        ::waitpid(child, &status, 0);
        std::fclose(stream);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        const std::string output = readTextFile(dir / "output.txt"), journal = readTextFile(dir / "journal.txt");
        // Two rows, because two databases were given on the command line.
        for (const char* expected : {"测试库", "(2 rows affected)", "100 percent processed.", "successfully processed"})
            EXPECT_NE(output.find(expected), std::string::npos) << expected << " in:\n" << output;
        EXPECT_EQ(readBackupSets(file).size(), 1u);
        // The journal file records one connection that asked for encryption, completed a TLS 1.2
        // handshake, logged in with the session in TLS, sent a batch and disconnected.
        for (const char* expected :
             {"PRELOGIN 1 encryption=on", "TLS 1 TLSv1.2", "LOGIN 1 user=sa password=pw database= encryption=session",
              "BATCH 1 select name from", "DISCONNECT 1"})
            EXPECT_NE(journal.find(expected), std::string::npos) << expected << " in:\n" << journal;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace corvessa::standin
