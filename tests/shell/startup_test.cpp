/*
 * Checks what the window does as it opens, and then what it does with the login. Each test writes
 * the settings file with writeSetting before open() builds TForm1. It then checks the message
 * boxes gathered by catcher, the button states and lists, the log, and the journal of a
 * StandInServer listening on a local port. Loops that open the window more than once call
 * form.reset() first, so the next open() reads the file as it stands. Some cases instead place a
 * value on the server's config or take the run lock, which open() or the timer tick then meets.
 */
#include "tests/shell/FormFixture.h"

#include "core/BackupLog.h"
#include "core/DateTimeText.h"
#include "core/Errors.h"
#include "engine/MinuteTimer.h"
#include "engine/RunLock.h"
#include "tests/standin/StandIn.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimeEdit>

namespace corvessa::test {
namespace {

using standin::JournalEntry;

// Two databases differ only in case ("sales" and "Sales") so that the list tests can show
// case-exact matching. The single login sa/secret is the one saveLoginOf writes.
standin::Config catalogueConfig() {
    standin::Config config;
    config.databases = {{"sales"}, {"Sales"}, {"hr"}};
    config.logins = {{"sa", "secret"}};
    return config;
}

std::string addressOf(const standin::StandInServer& server) {
    return "127.0.0.1," + std::to_string(server.port());
}

// Counts both successful and refused logins, so a false result proves the client never got as far
// as sending a login.
bool anyLogin(const standin::StandInServer& server) {
    for (const JournalEntry& entry : server.journal())
        if (entry.kind == JournalEntry::Kind::Login || entry.kind == JournalEntry::Kind::LoginFailed)
            return true;
    return false;
}

class StartTest : public FormTest {
protected:
    /// The settings file holds the SQL Server login of the stand-in.
    void saveLoginOf(const standin::StandInServer& server) {
        // Mode "2" is the kind that uses the stored user name and password: the case table below
        // shows it checks RadioButton2 and enables Edit3 and Edit4, while "1" does neither.
        writeSetting("dbclient", "dbmode", "2");
        writeSetting("dbclient", "ServerIP", addressOf(server));
        writeSetting("dbclient", "UserID", "sa");
        writeSetting("dbclient", "Password", "secret");
    }
};

// With no settings file the window keeps its defaults: retention "0", start time 01:45, and the
// target directory set to the fixture directory with a trailing "/". Just opening must not create
// the settings file.
TEST_F(StartTest, FirstStartWithoutSettingsIsDisconnectedAndEmpty) {
    TForm1& window = open();
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_EQ(buttonStates(window), Disconnected);
    EXPECT_EQ(window.Edit5->text(), "0");
    EXPECT_EQ(window.PerDateTime->time(), QTime(1, 45));
    EXPECT_EQ(window.ListBox1->count(), 0);
    EXPECT_EQ(window.ListBox2->count(), 0);
    EXPECT_EQ(window.Edit1->text(), dir.path() + "/");
    EXPECT_FALSE(window.ADOConnection1.connected());
    EXPECT_FALSE(std::filesystem::exists(directory() / SettingsFileName));
}

TEST_F(StartTest, SavedLoginConnectsAndListsTheCatalogueLessTheChosenDatabases) {
    standin::StandInServer server(catalogueConfig());
    saveLoginOf(server);
    // Empty entries are dropped and "gone" is kept in the chosen list even though the server has
    // no such database, so the list shown reads "sales", "gone".
    writeSetting("dbbackup", "dblist", "sales,,gone,");
    writeSetting("dbbackup", "dbtime", "03:07");
    writeSetting("dbbackup", "deleterangeday", "14");

    TForm1& window = open();
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_EQ(buttonStates(window), Connected);
    EXPECT_EQ(items(window.ListBox2), (std::vector<QString>{"sales", "gone"}));
    // Only the exact name "sales" leaves the catalogue list; "Sales" stays, so the subtraction
    // compares names case-sensitively.
    EXPECT_EQ(items(window.ListBox1), (std::vector<QString>{"Sales", "hr"}));
    EXPECT_EQ(window.ListBox1->currentRow(), 0);
    EXPECT_EQ(window.PerDateTime->time(), QTime(3, 7));
    EXPECT_EQ(window.Edit5->text(), "14");
}

// The login boxes show the login in use, enabled as its kind requires, so saving it again stores the same login.
TEST_F(StartTest, LoginBoxesShowTheSavedLoginEnabledByItsKind) {
    // Both login kinds share the same stored address, user and password, so only the enabling of
    // the boxes and the radio buttons may differ.
    struct Case {
        const char* dbmode;
        bool sqlServerLogin;
    } cases[] = {{"2", true}, {"1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbmode);
        writeSetting("dbclient", "dbmode", c.dbmode);
        writeSetting("dbclient", "ServerIP", "127.0.0.1,1");
        writeSetting("dbclient", "UserID", "backup");
        // The password has a ";" in it; it must come back into Edit4 unchanged.
        writeSetting("dbclient", "Password", "pa;ss");
        TForm1& window = open();
        EXPECT_EQ(window.Edit2->text(), "127.0.0.1,1");
        EXPECT_EQ(window.Edit3->text(), "backup");
        EXPECT_EQ(window.Edit4->text(), "pa;ss");
        EXPECT_EQ(window.RadioButton2->isChecked(), c.sqlServerLogin);
        EXPECT_EQ(window.RadioButton1->isChecked(), !c.sqlServerLogin);
        EXPECT_EQ(window.Edit3->isEnabled(), c.sqlServerLogin);
        EXPECT_EQ(window.Edit4->isEnabled(), c.sqlServerLogin);
        // The start's connection test sets a busy cursor, and it has to be removed again whether
        // or not the test connects.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the busy cursor of the connection test is gone";
    }
}

// The design values are "localhost", user "SA", an empty password and the first login kind, which
// leaves the user box disabled.
TEST_F(StartTest, WithoutASavedLoginTheLoginBoxesKeepTheirDesignValues) {
    TForm1& window = open();
    EXPECT_EQ(window.Edit2->text(), "localhost");
    EXPECT_EQ(window.Edit3->text(), "SA");
    EXPECT_TRUE(window.Edit4->text().isEmpty());
    EXPECT_TRUE(window.RadioButton1->isChecked());
    EXPECT_FALSE(window.Edit3->isEnabled());
}

TEST_F(StartTest, UnreachableServerLeavesTheStartDisconnectedAndSilent) {
    // A server is started and destroyed at once, so the port is known but nothing listens on it.
    // The start must then stay disconnected and show no box.
    quint16 port;
    {
        standin::StandInServer gone(catalogueConfig());
        port = gone.port();
    }
    writeSetting("dbclient", "dbmode", "2");
    writeSetting("dbclient", "ServerIP", "127.0.0.1," + std::to_string(port));
    TForm1& window = open();
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_EQ(buttonStates(window), Disconnected);
}

/// A stored value that makes a step of the start fail: the standard error box, and no later step.
struct FailingStart {
    // Used as the test name through PrintTo and the name generator of the instantiation.
    const char* name;
    // A key in the dbbackup section; the value is written under it after the otherwise good
    // settings.
    const char* key;
    std::string value;
    // A piece of text the error box has to contain, usually the bad value itself.
    const char* messagePart;
};

// Prints only the case name, so gtest messages name the case.
void PrintTo(const FailingStart& start, std::ostream* os) {
    *os << start.name;
}

class FailingStartTest : public StartTest, public ::testing::WithParamInterface<FailingStart> {};

TEST_P(FailingStartTest, ShowsTheErrorAndSkipsTheLaterSteps) {
    standin::StandInServer server(catalogueConfig());
    saveLoginOf(server);
    writeSetting("dbbackup", "dblist", "sales");
    writeSetting("dbbackup", GetParam().key, GetParam().value);

    TForm1& window = open();
    // Exactly one box: the failing step shows its error and nothing after it adds another.
    ASSERT_EQ(catcher.boxes().size(), 1u);
    const Box& box = catcher.boxes()[0];
    EXPECT_TRUE(box.error);
    EXPECT_EQ(box.caption, "SQL Server Corvessa");
    EXPECT_TRUE(box.text.contains(GetParam().messagePart)) << box.text.toStdString();
    // The list would hold "sales" if the plan step had run, so an empty list shows that the steps
    // after the failure were skipped.
    EXPECT_EQ(window.ListBox2->count(), 0);
    EXPECT_EQ(buttonStates(window), Disconnected);
    // No login in the journal shows that the connection step also comes after the directory step.
    EXPECT_FALSE(anyLogin(server));
    EXPECT_TRUE(window.Button2->isEnabled()); // the window goes on working
}

// The empty prefix and the lambda make the test names read as FailingStartTest.MissingDirectory.
INSTANTIATE_TEST_SUITE_P(, FailingStartTest,
                         ::testing::Values(FailingStart{"MissingDirectory", "dbdirectory", "/no/such/place/",
                                                        "/no/such/place"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartTest, StartTimeIsReadAsATimeOfDayAndOneThatIsNoTimeIsToldInTheBoxAndTheLog) {
    // A single-digit hour and minute and surrounding blanks are both accepted: "1:5" and " 01:05 "
    // each give 01:05 with no box.
    for (const char* spelling : {"1:5", " 01:05 "}) {
        SCOPED_TRACE(spelling);
        writeSetting("dbbackup", "dbtime", spelling);
        EXPECT_EQ(open().PerDateTime->time(), QTime(1, 5));
        EXPECT_TRUE(catcher.boxes().empty());
        form.reset();
    }
    // The rest of the start still happens: the plan is listed and the login is tested.
    standin::StandInServer server(catalogueConfig());
    saveLoginOf(server);
    writeSetting("dbbackup", "dblist", "sales");
    // 25 is no hour and 99 no minute, so the box and the log each get one message. The log line is
    // the clock's formatted now, a space, and the first clause of the box text.
    writeSetting("dbbackup", "dbtime", "25:99");
    TForm1& window = open();
    EXPECT_EQ(catcher.texts(),
              std::vector<QString>{"定时备份开始时间（25:99）无效，不会自动备份。请重新选择开始时间并保存备份设置。"});
    EXPECT_EQ(window.log().readLines(), std::vector<std::string>{dateTimeText(window.formats(), clock.now()) +
                                                                 " 定时备份开始时间（25:99）无效，不会自动备份"});
    // The chosen database is still listed, and anyLogin below shows the login test still ran.
    EXPECT_EQ(window.ListBox2->count(), 1);
    EXPECT_TRUE(anyLogin(server));
}

// --- the scheduled run ---

/// A run that cannot log in, or finds another run going (the run lock beside the settings file taken), logs why for
/// each database and ends quietly: no error box, and the window goes on.
TEST_F(StartTest, TheMinuteTickRunsTheBackupsEnablingSaveOrLogsWhyNot) {
    // Save (Button1) is re-enabled only when the run backed up, which is true for the first case
    // alone.
    struct Case {
        const char* name;
        bool loginRight, otherRunGoing;
        const char* outcome;
    } cases[] = {
        {"backed up", true, false, "数据库（sales）备份成功"},
        {"login refused", false, false, "数据库（sales）备份失败：Login failed for user 'sa'."},
        {"another run going", true, true, "数据库（sales）备份失败：另一备份正在进行"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::StandInServer server(catalogueConfig());
        saveLoginOf(server);
        if (!c.loginRight)
            writeSetting("dbclient", "Password", "wrong");
        writeSetting("dbbackup", "dblist", "sales");
        // The start time is set to the fixture clock's current time, so the next minute tick falls
        // due.
        writeSetting("dbbackup", "dbtime", startTimeText(LocaleFormats::system(), clock.now().time()));
        writeSetting("dbbackup", "dbdirectory", dir.path().toStdString() + "/");
        catcher.clear();
        TForm1& window = open();
        // Disabled before the tick, so an enabled button afterwards can only come from the run.
        window.Button1->setEnabled(false);
        std::optional<RunLock> otherRun;
        if (c.otherRunGoing)
            otherRun = RunLock::tryTake(directory() / RunLockFileName);
        // Taken after open(), so any server traffic from the start itself does not count against
        // the refused run.
        const std::size_t journalBefore = server.journal().size();

        emit window.Timer1->tick();
        QCoreApplication::processEvents(); // the tick's handler runs from the event loop
        // The run goes on beyond the tick, so the log is read only once waitForRun returns.
        waitForRun(window);
        const std::vector<std::string> lines = window.log().readLines();
        EXPECT_TRUE(catcher.boxes().empty());
        EXPECT_EQ(window.Button1->isEnabled(), c.loginRight && !c.otherRunGoing);
        // One database in the plan gives exactly one log line, whatever the outcome.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.outcome), std::string::npos) << lines[0];
        if (c.otherRunGoing) {
            EXPECT_EQ(server.journal().size(), journalBefore) << "the refused run reached the server";
        }
        // The window is dropped and its log deleted, so the next case again finds a single line.
        form.reset();
        std::filesystem::remove(directory() / LogFileName);
    }
}

// --- saving the login and disconnecting ---

using LoginTest = FormTest;

TEST_F(LoginTest, SavingTheLoginConnectsListsAndWritesItThenDisconnecting) {
    standin::StandInServer server(catalogueConfig());
    writeSetting("dbbackup", "dblist", "sales");
    TForm1& window = open();
    // Choosing the second login kind enables the user and password boxes, checked at once so the
    // texts below are not typed into disabled boxes.
    window.RadioButton2->click();
    ASSERT_TRUE(window.Edit3->isEnabled() && window.Edit4->isEnabled());
    window.Edit2->setText(QString::fromStdString(addressOf(server)));
    window.Edit3->setText("sa");
    window.Edit4->setText("secret");
    // Cleared so that the check after saving proves connecting fills it with the working directory
    // plus "/".
    window.Edit1->clear();

    // A good login gives one information box, not an error, connects, and stores all four login
    // values in the file.
    window.Button2Click();
    EXPECT_EQ(catcher.texts(), (std::vector<QString>{"系统提醒您：\n\nSQL Server 数据库连接成功"}));
    EXPECT_EQ(catcher.boxes()[0].caption, "SQL Server Corvessa");
    EXPECT_FALSE(catcher.boxes()[0].error);
    EXPECT_EQ(buttonStates(window), Connected);
    EXPECT_EQ(storedSetting("dbclient", "dbmode"), "2");
    EXPECT_EQ(storedSetting("dbclient", "ServerIP"), addressOf(server));
    EXPECT_EQ(storedSetting("dbclient", "UserID"), "sa");
    EXPECT_EQ(storedSetting("dbclient", "Password"), "secret");
    EXPECT_EQ(items(window.ListBox1), (std::vector<QString>{"Sales", "hr"}));
    EXPECT_EQ(window.Edit1->text(), dir.path() + "/");

    // Disconnecting clears the target directory and the catalogue list but keeps the chosen list
    // and the stored login. The server has to see the disconnect within five seconds.
    window.Button3Click();
    EXPECT_EQ(buttonStates(window), Disconnected);
    EXPECT_TRUE(window.Edit1->text().isEmpty());
    EXPECT_EQ(window.ListBox1->count(), 0);
    EXPECT_EQ(items(window.ListBox2), (std::vector<QString>{"sales"}));
    EXPECT_TRUE(server.waitFor(JournalEntry::Kind::Disconnect, "", std::chrono::seconds(5)));
    EXPECT_EQ(storedSetting("dbclient", "ServerIP"), addressOf(server)); // disconnecting forgets nothing
}

// One refused login: what is typed, what the server offers, and the single box text expected.
struct RefusedLogin {
    const char* name;
    bool blankAddress;
    const char* user;
    const char* password;
    standin::Encryption encryption; ///< what the server offers
    const char* message;
    bool reachesServer; ///< whether the test goes as far as the server
};

void PrintTo(const RefusedLogin& login, std::ostream* os) {
    *os << login.name;
}

class RefusedLoginTest : public FormTest, public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(RefusedLoginTest, ShowsItsMessageAndStaysDisconnectedWithNothingWritten) {
    // Only the encryption offered differs from the catalogue config; the login sa/secret stays
    // valid, so the no-encryption case fails for that reason alone.
    standin::Config config = catalogueConfig();
    config.encryption = GetParam().encryption;
    standin::StandInServer server(config);
    TForm1& window = open();
    window.RadioButton2->click();
    const QString address = GetParam().blankAddress ? QString() : QString::fromStdString(addressOf(server));
    window.Edit2->setText(address);
    window.Edit3->setText(QString::fromUtf8(GetParam().user));
    window.Edit4->setText(GetParam().password);

    window.Button2Click();
    EXPECT_EQ(catcher.texts(), (std::vector<QString>{QString::fromUtf8(GetParam().message)}));
    EXPECT_EQ(buttonStates(window), Disconnected);
    // A refused login writes nothing, so the login kind stays absent from the settings file.
    EXPECT_EQ(storedSetting("dbclient", "dbmode"), "<missing>");
    EXPECT_EQ(window.ListBox1->count(), 0);
    if (!GetParam().blankAddress) {
        // Even when refused, the address typed stays in the settings object of the window.
        EXPECT_EQ(window.settings().ServerIP, address.toStdString()); // kept in memory for the scheduled run
    }
    // A PreLogin entry means the client opened a connection to the server at all.
    bool reached = false;
    for (const JournalEntry& entry : server.journal())
        reached = reached || entry.kind == JournalEntry::Kind::PreLogin;
    EXPECT_EQ(reached, GetParam().reachesServer);
    // Against a server offering no encryption the client has to stop before any login, so the
    // password is never sent.
    if (GetParam().encryption == standin::Encryption::None) {
        EXPECT_FALSE(anyLogin(server)) << "the login went to a server that does not encrypt";
    }
}

// The common failure text; most cases below join a blank line and a reason after it, while the
// no-address case has a text of its own.
#define CONNECTION_FAILED "SQL Server 数据库连接失败，请检查您的验证方式是否允许连接。"
INSTANTIATE_TEST_SUITE_P(
    , RefusedLoginTest,
    ::testing::Values(
        RefusedLogin{"WrongPassword", false, "sa", "wrong", standin::Encryption::LoginOnly, CONNECTION_FAILED, true},
        RefusedLogin{"PasswordTheDriverCannotCarry", false, "sa", "ab};c", standin::Encryption::LoginOnly,
                     CONNECTION_FAILED "\n\nThe password contains \"};\" or \"}}\", which the FreeTDS driver "
                                       "cannot pass on; please change it",
                     false},
        RefusedLogin{"NoLoginName", false, "", "secret", standin::Encryption::LoginOnly,
                     CONNECTION_FAILED "\n\nSQL Server 登录名为空，请填写登录名", false},
        RefusedLogin{"ServerWithoutEncryption", false, "sa", "secret", standin::Encryption::None,
                     CONNECTION_FAILED "\n\n服务器不支持加密", true},
        RefusedLogin{"NoAddress", true, "sa", "secret", standin::Encryption::LoginOnly,
                     "连接数据库失败，请填写服务器地址", false}),
    [](const auto& info) { return std::string(info.param.name); });
#undef CONNECTION_FAILED

/// Encrypt and CAFile are set in the file alone; a value the program cannot use is said at start, and the saved
/// login is not tried with a guess instead.
TEST_F(StartTest, EncryptionSettingsThatCannotBeUsedAreSaidAtStart) {
    // One server serves every case; its journal is cleared per case so the empty check covers only
    // that case's start.
    standin::StandInServer server(catalogueConfig());
    struct Case {
        const char* key;
        std::string value, named;
    } cases[] = {
        {"Encrypt", "optional", "Encrypt=optional"},
        {"CAFile", "relative/ca.pem", "CAFile=relative/ca.pem"},
        {"CAFile", (directory() / "missing.pem").string(), "missing.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The window goes first and the file is deleted, so each start reads only the good login
        // plus the one bad value of its case.
        form.reset();
        catcher.clear();
        std::filesystem::remove(directory() / SettingsFileName);
        saveLoginOf(server);
        writeSetting("dbclient", c.key, c.value);
        server.clearJournal();
        TForm1& window = open();
        ASSERT_EQ(catcher.texts().size(), 1u);
        // The box names the bad setting, either as key=value or by the missing file's name, and
        // also says it will not connect.
        EXPECT_TRUE(catcher.texts()[0].contains(QString::fromStdString(c.named))) << catcher.texts()[0].toStdString();
        EXPECT_TRUE(catcher.texts()[0].contains(QStringLiteral("不连接服务器")));
        EXPECT_EQ(buttonStates(window), Disconnected);
        EXPECT_TRUE(server.journal().empty()) << "nothing was sent to the server";
    }
}

} // namespace
} // namespace corvessa::test
