#include "engine/ServerSession.h"

#include "core/Errors.h"
#include "engine/DriverPath.h"
#include "engine/Odbc.h"
#include "tests/engine/StandInSession.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace corvessa {
namespace {

using standin::JournalEntry;
using Kind = JournalEntry::Kind;

// Runs the same two-stage conversion the program uses: odbcConnectionString turns the OLE DB-style
// text into the driver's string, and toUtf8 brings it back as UTF-8 so it can be compared with
// literal expectations.
std::string driverString(std::string_view connectionString) {
    return odbc::toUtf8(odbcConnectionString(connectionString));
}

// Computed once when the test binary loads; every expected driver string starts with this key.
const std::string Driver = "DRIVER=" + findDriver() + ";";
// Keys the driver string carries between the server keys and the credentials when no encryption
// settings are passed, which is why plain cases expect Encryption=require.
const std::string Fixed = "TDS_Version=7.4;Encryption=require;APP=corvessa;";

// The OLE DB-style text leaves the user name out entirely for an Integrated login. For a SQL
// Server login it puts Persist Security Info=False before the credentials and Data Source last.
TEST(ConnectionString, OrdinaryValuesGiveTheKnownStrings) {
    EXPECT_EQ(BuildConnectionString(LoginKind::Integrated, "db01", "SA", ""),
              "Provider=SQLOLEDB;Integrated Security=SSPI;Data Source=db01");
    EXPECT_EQ(
        BuildConnectionString(LoginKind::SqlServer, "10.0.0.5\\SQLEXPRESS", "sa", "Pa55word"),
        "Provider=SQLOLEDB;Persist Security Info=False;User ID=sa;Password=Pa55word;Data Source=10.0.0.5\\SQLEXPRESS");
}

// Each case pairs a password with the form it must take in the OLE DB text. The same password must
// also reach the driver unchanged inside braces, so a semicolon or equals sign in it cannot start
// a new key.
TEST(ConnectionString, ValuesThatCouldChangeTheLoginAreQuotedAndReachTheDriverBraced) {
    struct Case {
        // Values with a semicolon, an equals sign, a single quote or outer spaces are wrapped in
        // double quotes. Values holding only double quotes are wrapped in single quotes. When both
        // kinds of quote appear, the double quotes are doubled, so both"' becomes "both""'".
        // Empty, braced and non-ASCII values stay bare.
        std::string password, quoted;
    } cases[] = {
        {"a;UID=evil", "\"a;UID=evil\""},
        {"x=y", "\"x=y\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's", "\"it's\""},
        {"both\"'", "\"both\"\"'\""},
        {" padded ", "\" padded \""},
        {"", ""},
        {"{x}y", "{x}y"},
        {"密码", "密码"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const std::string text = BuildConnectionString(LoginKind::SqlServer, "h", "sa", c.password);
        EXPECT_EQ(text,
                  "Provider=SQLOLEDB;Persist Security Info=False;User ID=sa;Password=" + c.quoted + ";Data Source=h");
        // The host h gets the default port 1433, and the password is copied between braces exactly
        // as given, whatever its quoting in the OLE DB text.
        EXPECT_EQ(driverString(text), Driver + "Server={h};Port=1433;" + Fixed + "UID={sa};PWD={" + c.password + "};");
    }
}

// Spaces around the host, instance and port are trimmed, . and (local) become localhost, and a
// tcp: prefix is dropped. Leading zeros leave the port, so 01533 gives 1533. Port 1433 is added
// only when neither an instance nor a port is typed; with both, as in db01\SQLEXPRESS,1533, the
// port wins and the instance is dropped.
TEST(ConnectionString, ServerAddressesAsOperatorsTypeThem) {
    struct Case {
        std::string typed, keys;
    } cases[] = {
        {"db01", "Server={db01};Port=1433;"},
        {" db01 ", "Server={db01};Port=1433;"},
        {"10.0.0.5", "Server={10.0.0.5};Port=1433;"},
        {"db01\\SQLEXPRESS", "Server={db01\\SQLEXPRESS};"},
        {" db01 \\ SQLEXPRESS ", "Server={db01\\SQLEXPRESS};"},
        {"db01,1533", "Server={db01};Port=1533;"},
        {" db01 , 1533 ", "Server={db01};Port=1533;"},
        {"db01,01533", "Server={db01};Port=1533;"},
        {"db01,65535", "Server={db01};Port=65535;"},
        {"db01\\SQLEXPRESS,1533", "Server={db01};Port=1533;"},
        {"tcp:db01,1533", "Server={db01};Port=1533;"},
        {"tcp:db01", "Server={db01};Port=1433;"},
        {".\\SQLEXPRESS", "Server={localhost\\SQLEXPRESS};"},
        {"(local)", "Server={localhost};Port=1433;"},
        {".", "Server={localhost};Port=1433;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // An Integrated login carries no UID or PWD and ends with Trusted_Connection=Yes, so only
        // the server keys differ between cases.
        EXPECT_EQ(driverString(BuildConnectionString(LoginKind::Integrated, c.typed, "SA", "")),
                  Driver + c.keys + Fixed + "Trusted_Connection=Yes;");
    }
}

// The port must be plain digits with a value from 1 to 65535, so signs, inner spaces, an empty
// port and a value too large for any integer are all refused. The message quotes the address
// trimmed of outer spaces, as " db01,0 " shows. An address with an empty host part is reported as
// empty, even when a port or instance follows.
TEST(ConnectionString, AddressesThatNameNoServerOrPortGetAClearMessage) {
    struct Case {
        std::string typed, message;
    } cases[] = {
        {"db01,port", "The port in the server address \"db01,port\" must be a number from 1 to 65535"},
        {" db01,0 ", "The port in the server address \"db01,0\" must be a number from 1 to 65535"},
        {"db01,65536", "The port in the server address \"db01,65536\" must be a number from 1 to 65535"},
        {"db01,-1", "The port in the server address \"db01,-1\" must be a number from 1 to 65535"},
        {"db01,+1433", "The port in the server address \"db01,+1433\" must be a number from 1 to 65535"},
        {"db01,14 33", "The port in the server address \"db01,14 33\" must be a number from 1 to 65535"},
        {"db01,99999999999999999999",
         "The port in the server address \"db01,99999999999999999999\" must be a number from 1 to 65535"},
        {"db01,", "The port in the server address \"db01,\" must be a number from 1 to 65535"},
        {"db01\\", "The server address \"db01\\\" names no instance after \"\\\""},
        {"  ", "The server address is empty"},
        {",1433", "The server address is empty"},
        {"\\SQLEXPRESS", "The server address is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Either conversion may throw the ConvertError; the case only needs one of them to throw
        // before FAIL is reached.
        try {
            driverString(BuildConnectionString(LoginKind::SqlServer, c.typed, "sa", "x"));
            FAIL() << "no error";
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A password holding }; or }} cannot be carried between braces, so the conversion refuses it and
// the message names the password. The last call has an unclosed quote, which makes the OLE DB text
// itself unreadable.
TEST(ConnectionString, ValuesTheDriverCannotCarryAreRefused) {
    for (const char* password : {"ab};c", "ab}}c"}) {
        SCOPED_TRACE(password);
        try {
            driverString(BuildConnectionString(LoginKind::SqlServer, "h", "sa", password));
            FAIL() << "no error";
        } catch (const ConvertError& e) {
            EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(driverString("Provider=SQLOLEDB;Password=\"open"), ConvertError);
}

// encryptionSettings turns the Encrypt and CAFile settings into the value odbcConnectionString
// uses. Empty or require means require, request in any case and with outer spaces means request,
// and any other word is refused. A bare name such as ca.pem, a missing file and a file that is not
// a PEM certificate are refused as CA files.
TEST(ConnectionString, EncryptionIsRequiredUnlessTheSettingsAskOnlyForIt) {
    QTemporaryDir dir;
    const std::string authority = dir.filePath("ca.pem").toStdString();
    const std::string notPem = dir.filePath("ca.txt").toStdString();
    standin::writeTextFile(authority, standin::testAuthority().certificatePem());
    standin::writeTextFile(notPem, "not a certificate");
    struct Case {
        std::string Encrypt, CAFile;
        std::string keys;  ///< what the driver string carries; empty: refused
        std::string named; ///< refused: what the message must name
    };
    // Once the CA file is a real certificate, the driver string no longer carries an Encryption
    // key but a Servername key, which the next test examines.
    const Case cases[] = {
        {"", "", "Encryption=require;", ""},
        {"require", "", "Encryption=require;", ""},
        {" REQUEST ", "", "Encryption=request;", ""},
        {"request", "", "Encryption=request;", ""},
        {"off", "", "", "Encrypt=off"},
        {"yes", "", "", "Encrypt=yes"},
        {"require", "ca.pem", "", "CAFile=ca.pem"},
        {"require", dir.filePath("missing.pem").toStdString(), "", "missing.pem"},
        {"require", notPem, "", notPem},
        {"require", authority, "Servername=", ""},
    };
    const std::string login = BuildConnectionString(LoginKind::SqlServer, "db01", "sa", "pw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Encrypt + " / " + c.CAFile);
        try {
            // Accepted and refused cases both pass through this call. An accepted case must expect
            // some keys. A refused case must expect none, and its message must name the setting at
            // fault and hold the fixed text checked below.
            const std::string text = odbc::toUtf8(odbcConnectionString(login, encryptionSettings(c.Encrypt, c.CAFile)));
            EXPECT_FALSE(c.keys.empty()) << "accepted";
            EXPECT_NE(text.find(c.keys), std::string::npos) << text;
        } catch (const ConvertError& e) {
            EXPECT_TRUE(c.keys.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            // Every refusal message carries this fixed text, whatever setting caused it.
            EXPECT_NE(std::string(e.what()).find("不连接服务器"), std::string::npos) << e.what();
        }
    }
}

/// FreeTDS verifies a certificate only for a connection made through a freetds.conf section; the program writes its
/// own, in a folder only it may enter, naming the host exactly as the address does.
TEST(ConnectionString, ACaFileGoesThroughAPrivateFreeTdsSection) {
    QTemporaryDir dir;
    const std::string authority = dir.filePath("ca.pem").toStdString();
    standin::writeTextFile(authority, standin::testAuthority().certificatePem());
    struct Case {
        std::string address, section;
        bool require;
    };
    // Spaced and instance addresses check that the section names the trimmed host and keeps the
    // port or instance. (local) also checks the request mode and the 1433 default.
    const Case cases[] = {
        {"db01 , 1533", "\thost = db01\n\tport = 1533\n", true},
        {"db01\\SQL2019", "\thost = db01\n\tinstance = SQL2019\n", true},
        {"(local)", "\thost = localhost\n\tport = 1433\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const EncryptionSettings encryption{c.require, authority};
        const std::string text = odbc::toUtf8(
            odbcConnectionString(BuildConnectionString(LoginKind::SqlServer, c.address, "sa", "pw"), encryption));
        // The section name is generated, so it is cut out of the driver string between
        // Servername={ and the next brace. The offset 12 is the length of Servername={.
        const auto name = text.substr(text.find("Servername={") + 12);
        const std::string section = name.substr(0, name.find('}'));
        // With a section, the driver string holds no Server, Port or encryption keys, since those
        // move into freetds.conf. Only APP and the credentials remain.
        EXPECT_EQ(text, Driver + "Servername={" + section + "};APP=corvessa;UID={sa};PWD={pw};");
        EXPECT_EQ(text, odbc::toUtf8(odbcConnectionString(
                            BuildConnectionString(LoginKind::SqlServer, c.address, "sa", "pw"), encryption)))
            << "the same server has the same section";

        // The section is looked for in whatever file the FREETDSCONF environment variable names.
        const char* file = std::getenv("FREETDSCONF");
        ASSERT_NE(file, nullptr);
        std::stringstream content;
        content << std::ifstream(file).rdbuf();
        // The section must list the host lines, TDS 7.4, the chosen encryption mode, the CA file
        // path and hostname checking, in this order and indented with tabs.
        const std::string expected = "[" + section + "]\n" + c.section +
                                     "\ttds version = 7.4\n\tencryption = " + (c.require ? "require" : "request") +
                                     "\n\tca file = " + authority + "\n\tcheck certificate hostname = yes\n";
        EXPECT_NE(content.str().find(expected), std::string::npos) << content.str();
        // Only the permission bits are compared: the folder must be 0700 and the file 0600, both
        // open to the owner alone.
        struct stat folder {
        }, conf{};
        ASSERT_EQ(::stat(std::filesystem::path(file).parent_path().c_str(), &folder), 0);
        ASSERT_EQ(::stat(file, &conf), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_EQ(conf.st_mode & 0777, 0600u);
    }
    // A CA path containing a semicolon is refused, although the file exists and holds a valid
    // certificate.
    const std::string odd = dir.filePath("a;b.pem").toStdString();
    standin::writeTextFile(odd, standin::testAuthority().certificatePem());
    EXPECT_THROW(odbcConnectionString(BuildConnectionString(LoginKind::SqlServer, "db01", "sa", "pw"),
                                      encryptionSettings("require", odd)),
                 ConvertError);
}

// FreeTDS would take a blank user name for a Kerberos login; the program refuses it before it connects.
TEST(ConnectionString, ASqlServerLoginNeedsAName) {
    // An empty name and a name of only spaces are refused with the same fixed message. An
    // Integrated login with an empty user converts without error.
    for (const char* user : {"", "  "}) {
        try {
            driverString(BuildConnectionString(LoginKind::SqlServer, "db01", user, "pw"));
            FAIL() << "no error";
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "SQL Server 登录名为空，请填写登录名");
        }
    }
    EXPECT_NO_THROW(driverString(BuildConnectionString(LoginKind::Integrated, "db01", "", "")));
}

class SessionTest : public testing::Test {
protected:
    void start(standin::Config config) {
        // The new server is built first, and the previous one, if any, is destroyed when the
        // pointer takes the new one. Looped cases therefore call start again for each case.
        server_ = std::make_unique<standin::StandInServer>(std::move(config));
        // Tests may replace this string or set encryption before they open the session.
        session_.setConnectionString(
            BuildConnectionString(LoginKind::SqlServer, test::addressOf(*server_), SaLogin().user, SaLogin().password));
    }
    static const standin::Login& SaLogin() { return test::SaLogin; }

    std::unique_ptr<standin::StandInServer> server_;
    ServerSession session_;
};

TEST_F(SessionTest, UnusualCredentialsArriveIntact) {
    const standin::Login logins[] = {
        {"sa", "a;UID=evil"}, {"sa", "say \"hi\" it's"}, {"us;er=1", "x"}, {"sa", " padded{"}, {"管理员", "密码}x"},
    };
    standin::Config config = test::standInConfig({});
    config.logins.assign(std::begin(logins), std::end(logins));
    start(config);
    for (const auto& login : logins) {
        SCOPED_TRACE(login.user + " / " + login.password);
        // A local session per login, so each case makes its own connection instead of reusing
        // session_.
        ServerSession session;
        session.setConnectionString(
            BuildConnectionString(LoginKind::SqlServer, test::addressOf(*server_), login.user, login.password));
        ASSERT_NO_THROW(session.open());
        const auto journal = server_->journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back().kind, Kind::Login);
        EXPECT_EQ(journal.back().text, login.user);
        EXPECT_EQ(journal.back().password, login.password);
    }
}

// A wrong password surfaces as a DataError carrying native error 18456 and SQLSTATE 42000, and it
// leaves the session disconnected.
TEST_F(SessionTest, RefusedLoginRaisesTheServerNumber) {
    start(test::standInConfig({}));
    session_.setConnectionString(BuildConnectionString(LoginKind::SqlServer, test::addressOf(*server_), "sa", "wrong"));
    try {
        session_.open();
        FAIL() << "no error";
    } catch (const DataError& e) {
        EXPECT_EQ(e.nativeError(), 18456);
        EXPECT_EQ(e.sqlState(), "42000");
        EXPECT_NE(std::string(e.what()).find("Login failed for user 'sa'."), std::string::npos) << e.what();
    }
    EXPECT_FALSE(session_.connected());
}

// readCatalogue must keep the server's row order, letter case and non-ASCII names. A second read
// reuses the open connection, so the journal shows one Login and two identical batches. It shows
// no Attention, the TDS cancel request.
TEST_F(SessionTest, CatalogueComesInServerOrderAndTheConnectionStaysOpen) {
    start(test::standInConfig({{"zeta"}, {"Sales"}, {"sales"}, {"销售库"}, {"a]b"}, {"o'brien"}}));
    EXPECT_EQ(readCatalogue(session_),
              (std::vector<std::string>{"zeta", "Sales", "sales", "销售库", "a]b", "o'brien"}));
    EXPECT_TRUE(session_.connected());
    // The query has been read to its end by the time readCatalogue returns.
    EXPECT_TRUE(session_.eof()) << "the query is closed";
    EXPECT_EQ(readCatalogue(session_).size(), 6u);
    EXPECT_EQ(test::journalTexts(*server_, Kind::Login).size(), 1u) << "both reads share one connection";
    EXPECT_EQ(test::journalTexts(*server_, Kind::Batch),
              std::vector<std::string>(2, "select name from master.dbo.sysdatabases where dbid>1"));
    EXPECT_TRUE(test::journalTexts(*server_, Kind::Attention).empty());
}

// CatalogueQuery is opened directly to test field access. Lookup by name ignores case, and an
// unknown column raises DataError. Any read after next has moved past the last row also raises
// DataError.
TEST_F(SessionTest, RowsAreReadByColumnName) {
    start(test::standInConfig({{"alpha"}}));
    session_.setSql(CatalogueQuery);
    session_.openQuery();
    ASSERT_FALSE(session_.eof());
    EXPECT_EQ(session_.fieldByName("NAME"), "alpha") << "column names match regardless of case";
    EXPECT_THROW(session_.fieldByName("dbid"), DataError);
    session_.next();
    EXPECT_TRUE(session_.eof());
    EXPECT_THROW(session_.fieldByName("name"), DataError);
}

TEST_F(SessionTest, ServerErrorsOfAStatementRaiseTheFirstErrorNumber) {
    start(test::standInConfig({}));
    session_.setSql("backup database [nosuch] to disk='/nowhere/x.bak'");
    try {
        session_.execSql();
        FAIL() << "no error";
    } catch (const DataError& e) {
        EXPECT_EQ(e.nativeError(), 911) << e.what();
    }
    EXPECT_TRUE(session_.connected()) << "a refused statement leaves the connection usable";
}

// With the server stopped, setSql must neither throw nor connect; the failure appears only when
// openQuery needs a connection.
TEST_F(SessionTest, WithoutAServerSetSqlStaysQuietAndTheQueryRaises) {
    start(test::standInConfig({}));
    server_->stop(); // nothing listens on the port any more
    EXPECT_NO_THROW(session_.setSql("select 1"));
    EXPECT_FALSE(session_.connected());
    EXPECT_THROW(session_.openQuery(), DataError);
}

/// A server that goes away in the middle of a statement: the statement raises although the driver reported the end
/// of the stream only as information, and the next use connects again.
TEST_F(SessionTest, ALinkLostDuringAStatementRaisesAndTheNextUseReconnects) {
    QTemporaryDir dir;
    // The fragile database is set to drop the connection during the backup. sales behaves
    // normally, so the later catalogue read can succeed.
    start(test::standInConfig({{"fragile", standin::DatabaseBehaviour::Outcome::DropConnection}, {"sales"}}));
    session_.setSql("backup database [fragile] to disk='" + dir.filePath("f.bak").toStdString() + "' with stats=10");
    try {
        session_.execSql();
        FAIL() << "no error";
    } catch (const DataError& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected EOF from the server"), std::string::npos) << e.what();
    }
    // After the lost link the session reports no connection, and readCatalogue connects again by
    // itself, which leaves a second Login in the journal.
    EXPECT_FALSE(session_.connected());
    EXPECT_EQ(readCatalogue(session_), (std::vector<std::string>{"fragile", "sales"}));
    EXPECT_EQ(test::journalTexts(*server_, Kind::Login).size(), 2u);
}

TEST_F(SessionTest, SilentServerFailsAfterTheLoginTimeOut) {
    standin::Config config = test::standInConfig({});
    config.silentLogin = true;
    start(config);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(session_.open(), DataError);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, LoginTimeoutSeconds - 0.5);
    EXPECT_LT(seconds, LoginTimeoutSeconds + 2.0);
}

/// Integrated login through FreeTDS is Kerberos: with a ticket for the server the login carries the token; without
/// one it fails cleanly, at once, with a DataError.
TEST_F(SessionTest, ByDefaultTheWholeSessionIsEncrypted) {
    start(test::standInConfig({{"销售库"}, {"o'brien"}}));
    EXPECT_EQ(readCatalogue(session_), (std::vector<std::string>{"销售库", "o'brien"}));
    EXPECT_EQ(test::loginEncryptions(*server_), std::vector<standin::Encryption>{standin::Encryption::WholeSession});
    EXPECT_EQ(session_.openFailure(), "");
}

/// A server that cannot encrypt, or whose certificate fails the checks asked for, never receives the login, and the
/// failure says why.
TEST_F(SessionTest, EncryptionFailuresSayWhyAndSendNoLogin) {
    // Every case must fail before the login. The server is reached, as the PreLogin entries show,
    // yet no login encryption is recorded. The exception and openFailure give the same reason
    // text, taken from the test helpers.
    const test::AuthorityFiles authorities;
    struct Case {
        std::string name;
        standin::Encryption server;
        bool byName; ///< address the server as "localhost", the name in its certificate, instead of 127.0.0.1
        std::string caFile, reason;
    };
    const Case cases[] = {
        {"no encryption", standin::Encryption::None, false, "", test::NotEncrypting},
        {"no encryption, verified", standin::Encryption::None, true, authorities.trusted, test::NotEncrypting},
        {"another authority", standin::Encryption::LoginOnly, true, authorities.foreign, test::Untrusted},
        {"address not in the certificate", standin::Encryption::WholeSession, false, authorities.trusted,
         test::NameMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Config config = test::standInConfig({});
        config.encryption = c.server;
        start(config);
        // The address-not-in-certificate case uses the numeric address, so the certificate's name
        // check fails.
        const std::string address = c.byName ? test::nameAddressOf(*server_) : test::addressOf(*server_);
        session_.setConnectionString(BuildConnectionString(LoginKind::SqlServer, address, "sa", "secret"));
        session_.setEncryption("require", c.caFile);
        try {
            session_.open();
            FAIL() << "no error";
        } catch (const DataError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
        EXPECT_EQ(session_.openFailure(), c.reason);
        EXPECT_FALSE(session_.connected());
        EXPECT_TRUE(test::loginEncryptions(*server_).empty()) << "a login was sent";
        EXPECT_FALSE(test::journalTexts(*server_, Kind::PreLogin).empty()) << "the server was reached";
    }
}

// Settings that must succeed, with how the login then arrived. A verified require gets
// whole-session encryption even from a LoginOnly server. request falls back to none against a
// server without encryption, and it is accepted in any letter case.
TEST_F(SessionTest, EncryptionSettingsThatReachTheServer) {
    const test::AuthorityFiles authorities;
    using standin::Encryption;
    struct Case {
        std::string name;
        Encryption server;
        std::string Encrypt, CAFile;
        Encryption login; ///< how the login arrived
    } cases[] = {
        {"verified by the name in the certificate", Encryption::LoginOnly, "require", authorities.trusted,
         Encryption::WholeSession},
        {"asked for, from a server without it", Encryption::None, "request", "", Encryption::None},
        {"asked for, from a server with it", Encryption::LoginOnly, "Request", "", Encryption::LoginOnly},
        {"asked for and verified", Encryption::WholeSession, "request", authorities.trusted, Encryption::WholeSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Config config = test::standInConfig({{"销售库"}});
        config.encryption = c.server;
        start(config);
        session_.setConnectionString(
            BuildConnectionString(LoginKind::SqlServer, test::nameAddressOf(*server_), "sa", "secret"));
        session_.setEncryption(c.Encrypt, c.CAFile);
        EXPECT_EQ(readCatalogue(session_), std::vector<std::string>{"销售库"});
        EXPECT_EQ(test::loginEncryptions(*server_), std::vector<Encryption>{c.login});
        // Closed so the next case begins with no connection.
        session_.close();
    }
}

TEST_F(SessionTest, IntegratedLoginUsesKerberosTickets) {
    start(test::standInConfig({}));
    QTemporaryDir dir;
    const auto files = standin::writeKerberosFiles(dir.path().toStdString(), server_->port());
    session_.setConnectionString(BuildConnectionString(LoginKind::Integrated, test::addressOf(*server_), "SA", ""));

    // KRB5_CONFIG points the Kerberos library at the generated configuration. KRB5CCNAME picks the
    // credential cache, first a file named missing beside the real one. Both variables belong to
    // the whole process.
    setenv("KRB5_CONFIG", files.config.c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + (files.cache.parent_path() / "missing").string()).c_str(), 1);
    try {
        session_.open();
        FAIL() << "no error";
    } catch (const DataError& e) {
        EXPECT_NE(std::string(e.what()).find("kinit"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(test::journalTexts(*server_, Kind::Login).empty());

    setenv("KRB5CCNAME", ("FILE:" + files.cache.string()).c_str(), 1);
    EXPECT_NO_THROW(session_.open());
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5CCNAME");
    const auto journal = server_->journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().kind, Kind::Login);
    EXPECT_TRUE(journal.back().integrated);
    EXPECT_GT(journal.back().sspiBytes, 0u);
}

} // namespace
} // namespace corvessa
