/*
 * Tests the backup plan controls of the main window: moving databases between ListBox1 and
 * ListBox2 by clicking, the checks and the save that Button1Click performs, the key filter on the
 * retention box Edit5, and the log page's reload and clearing. Each test opens a TForm1 over a
 * fresh temporary directory through FormTest and reads the settings file back with storedSetting,
 * where "<missing>" means the key is absent. The fixture's catcher dismisses and records every
 * message box, and its whileShown hook lets a test inspect the window while a box is still up.
 */
#include "tests/shell/FormFixture.h"

#include "core/BackupLog.h"
#include "core/DateTimeText.h"
#include "shell/LogView.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>

#include <fstream>
#include <iterator>

namespace corvessa::test {
namespace {

// Clicks the centre of the item's visual rectangle, so the click goes through the list's own mouse
// handling instead of calling the handler.
void clickItem(QListWidget* list, int row) {
    QListWidgetItem* item = list->item(row);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

using ListTest = FormTest;

TEST_F(ListTest, ClickedItemsMoveToTheEndOfTheOtherListAndBack) {
    TForm1& window = open();
    window.ListBox1->addItems({"a", "b", "c"});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Once b has moved, c takes row 1, so two clicks on row 1 move b and then c. Each item goes to
    // the end of ListBox2.
    clickItem(window.ListBox1, 1); // b
    clickItem(window.ListBox1, 1); // c
    clickItem(window.ListBox1, 0); // a
    EXPECT_EQ(items(window.ListBox1), std::vector<QString>{});
    EXPECT_EQ(items(window.ListBox2), (std::vector<QString>{"b", "c", "a"}));

    clickItem(window.ListBox2, 2); // a
    EXPECT_EQ(items(window.ListBox1), (std::vector<QString>{"a"}));
    EXPECT_EQ(items(window.ListBox2), (std::vector<QString>{"b", "c"}));

    // A click that leaves nothing selected moves nothing.
    window.ListBox2->clearSelection();
    // Calling the handler directly with nothing selected must move nothing.
    window.ListBox2Click();
    EXPECT_EQ(window.ListBox2->count(), 2);
}

// --- saving the backup plan ---

struct PlanCheck {
    const char* name;
    // Fields of one refusal case. The case is named for the output, its inputs are set on the
    // window, and it gives the one message expected and whether Edit5 gets the focus.
    bool chosen;      ///< ListBox2 holds databases
    bool directory;   ///< Edit1 holds a directory
    const char* days; ///< text of Edit5
    const char* message;
    bool focusDays;
};

// gtest prints a parameter through this, so a failure shows the case name.
void PrintTo(const PlanCheck& check, std::ostream* os) {
    *os << check.name;
}

class PlanCheckTest : public FormTest, public ::testing::WithParamInterface<PlanCheck> {};

// Each case must show only its own message and save nothing. Button1 must be disabled while the
// box is up and enabled again afterwards. Only the refusals about the days put the focus on Edit5.
TEST_P(PlanCheckTest, RefusesWithItsMessageAndEnablesTheButtonAgain) {
    const PlanCheck& check = GetParam();
    TForm1& window = open();
    if (check.chosen)
        window.ListBox2->addItem("sales");
    // Edit1 starts with the working directory, as the save test shows, so it is cleared only for
    // the cases without one.
    if (!check.directory)
        window.Edit1->clear();
    window.Edit5->setText(check.days);
    bool enabledWhileShown = true;
    catcher.whileShown = [&] { enabledWhileShown = window.Button1->isEnabled(); };

    window.Button1Click();
    EXPECT_EQ(catcher.texts(), (std::vector<QString>{check.message}));
    EXPECT_FALSE(enabledWhileShown);
    EXPECT_TRUE(window.Button1->isEnabled());
    EXPECT_EQ(window.focusWidget() == window.Edit5, check.focusDays);
    EXPECT_EQ(storedSetting("dbbackup", "dblist"), "<missing>");
}

const char* const ChooseDatabases = "请选择要备份的数据库";
const char* const ChooseDirectory = "请选择数据库备份到哪个目录下";
const char* const EnterDays = "请输入自动保留几天的备份文件，目的防止数据库长时间备份后，导致磁盘不够空间。";
const char* const ThreeDigits = "自动保留几天的备份文件天数不能超过3位数";

// The empty prefix and the name generator make each case appear under its own name.
INSTANTIATE_TEST_SUITE_P(, PlanCheckTest,
                         ::testing::Values(PlanCheck{"NoDatabase", false, false, "", ChooseDatabases, false},
                                           PlanCheck{"NoDirectory", true, false, "", ChooseDirectory, false},
                                           PlanCheck{"NoDays", true, true, "", EnterDays, true},
                                           PlanCheck{"ZeroDays", true, true, "0", EnterDays, true},
                                           PlanCheck{"FourDigits", true, true, "1000", ThreeDigits, true}),
                         [](const auto& info) { return std::string(info.param.name); });

using PlanTest = FormTest;

TEST_F(PlanTest, SavesTheFourPlanKeysAndTouchesNoLoginKey) {
    struct Case {
        const char* days;
        const char* stored;
    } cases[] = {{"7", "7"}, {"000", "0"}, {"365", "365"}};
    TForm1& window = open();
    window.ListBox2->addItems({"sales", "hr"});
    window.PerDateTime->setTime(QTime(3, 7));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        catcher.clear();
        window.Edit5->setText(c.days);
        window.Button1Click();
        EXPECT_EQ(catcher.texts(), (std::vector<QString>{"Havensole提醒您：\n\n数据库定时自动备份设置成功。"}));
        EXPECT_TRUE(window.Button1->isEnabled());
        // The chosen databases are stored in ListBox2's order, joined by commas.
        EXPECT_EQ(storedSetting("dbbackup", "dblist"), "sales,hr");
        EXPECT_EQ(storedSetting("dbbackup", "dbtime"), startTimeText(window.formats(), QTime(3, 7)));
        // The directory is stored with a "/" after it.
        EXPECT_EQ(storedSetting("dbbackup", "dbdirectory"), dir.path().toStdString() + "/");
        EXPECT_EQ(storedSetting("dbbackup", "deleterangeday"), c.stored);
        // Saving the plan must not write the login's dbclient/dbmode key.
        EXPECT_EQ(storedSetting("dbclient", "dbmode"), "<missing>");
    }
}

TEST_F(PlanTest, PastedDaysThatAreNoNumberReachTheErrorBoxAndSaveNothing) {
    TForm1& window = open();
    window.ListBox2->addItem("sales");
    // setText does not go through the key filter. Enabling Button1 by hand lets the mouse click
    // reach it.
    window.Edit5->setText("1x"); // pasting passes the key filter
    window.Button1->setEnabled(true);
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    QCoreApplication::processEvents(); // the click's handler runs from the event loop

    ASSERT_EQ(catcher.boxes().size(), 1u);
    EXPECT_TRUE(catcher.boxes()[0].error);
    EXPECT_TRUE(catcher.boxes()[0].text.contains("'1x'"));
    // Unlike the check refusals, after the error box Button1 stays disabled.
    EXPECT_FALSE(window.Button1->isEnabled());
    // The in-memory settings already hold the list, and deleterangeday is 0. The settings file is
    // not written.
    EXPECT_EQ(window.settings().dblist, "sales"); // already taken over for the scheduled run
    EXPECT_EQ(window.settings().deleterangeday, 0);
    EXPECT_EQ(storedSetting("dbbackup", "dblist"), "<missing>");
}

// --- the retention box's key filter ---

TEST_F(PlanTest, RetentionBoxTakesOnlyAsciiDigitsBackspaceEnterAndShortcuts) {
    // Ascii steps are typed key by key. Text steps send one key event with an unknown key that
    // carries only the text, as fullwidth and Chinese input arrive. Key steps press one key with
    // its modifiers.
    struct Step {
        enum { Ascii, Text, Key } kind;
        QString text;
        Qt::Key key = Qt::Key_unknown;
        Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    };
    // In the last case Ctrl+A passes the filter and selects "12", so the typed 5 replaces it.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        QString expected;
    } cases[] = {
        {"letters dropped", {{Step::Ascii, "1a2b3"}}, "123"},
        {"punctuation and blanks dropped", {{Step::Ascii, " 4-5.6:"}}, "456"},
        {"fullwidth digit dropped", {{Step::Ascii, "7"}, {Step::Text, "３"}}, "7"},
        {"Chinese dropped", {{Step::Text, "天"}, {Step::Ascii, "9"}}, "9"},
        {"backspace passes", {{Step::Ascii, "45"}, {Step::Key, {}, Qt::Key_Backspace}}, "4"},
        {"enter passes", {{Step::Ascii, "8"}, {Step::Key, {}, Qt::Key_Return}}, "8"},
        {"ctrl shortcut passes",
         {{Step::Ascii, "12"}, {Step::Key, {}, Qt::Key_A, Qt::ControlModifier}, {Step::Ascii, "5"}},
         "5"},
    };
    TForm1& window = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.Edit5->clear();
        for (const Step& step : c.steps) {
            if (step.kind == Step::Ascii)
                QTest::keyClicks(window.Edit5, step.text);
            else if (step.kind == Step::Text)
                QTest::sendKeyEvent(QTest::Click, window.Edit5, Qt::Key_unknown, step.text, Qt::NoModifier);
            else
                QTest::keyClick(window.Edit5, step.key, step.modifiers);
        }
        EXPECT_EQ(window.Edit5->text(), c.expected);
    }
}

// --- the log page ---

std::string fileContent(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file as bytes, so an empty file gives "".
    return {std::istreambuf_iterator<char>(file), {}};
}

// Memo1's text after a page change reflects the file at that moment. Switching back to page 0
// hides Memo1, but toPlainText still reads both lines from the file.
TEST_F(PlanTest, EveryPageChangeReloadsTheLogAndClearingEmptiesFileAndPage) {
    const BackupLog log(directory() / LogFileName);
    log.AppendLogLine("2024/1/5 1:45:03 数据库（sales）备份失败");
    TForm1& window = open();

    window.PageControl1->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.Memo1->toPlainText(), "2024/1/5 1:45:03 数据库（sales）备份失败");

    log.AppendLogLine("second");
    window.PageControl1->setCurrentIndex(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.Memo1->toPlainText(), "2024/1/5 1:45:03 数据库（sales）备份失败\nsecond");

    QTest::mouseClick(window.Button4, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.Memo1->toPlainText().isEmpty());
    // Clearing keeps the log file but leaves it empty.
    EXPECT_TRUE(std::filesystem::exists(log.path()));
    EXPECT_EQ(fileContent(log.path()), "");
    EXPECT_TRUE(catcher.boxes().empty());
}

} // namespace
} // namespace corvessa::test
