/*
 * Checks the window's directory controls, Qt's translated texts, and the tray and menu behaviour.
 * The directory tests open the window on folders made under the fixture directory. They then check
 * the outline, the drive list, Edit1 and the process working directory together. TrayTest replaces
 * trayAvailable to pretend there is or is not a notification area. It restores the global
 * ShowMainWindow after each test, because hiding clears it. The log-on test points the XDG
 * variables at a temporary tree so the autostart entry is made and removed there.
 */
#include "tests/shell/FormFixture.h"

#include "core/AppPaths.h"
#include "shell/Application.h"
#include "shell/DirectoryControls.h"
#include "shell/ShellApplication.h"
#include "shell/Translations.h"
#include "tests/support/Environment.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>

#include <fstream>

namespace corvessa::test {
namespace {

// --- the directory controls ---

using DirectoryTest = FormTest;

// Two paths differ only in case, so a case-blind lookup could select the wrong one; the saved one
// must be chosen exactly.
TEST_F(DirectoryTest, SavedDirectoryIsExpandedAndSelectedKeepingItsCase) {
    const QString target = dir.path() + "/Backup/Daily Set/MiXed";
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/backup/Daily Set/mixed"));
    writeSetting("dbbackup", "dbdirectory", (target + "/").toStdString());
    // Moved to the root first, so the working directory check proves that opening changed it to
    // the target.
    QDir::setCurrent(QDir::rootPath());

    TForm1& window = open();
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_EQ(window.Edit1->text(), target + "/");
    EXPECT_EQ(window.DirectoryOutline1->directory(), target);
    EXPECT_EQ(QDir::currentPath(), target);

    QTreeWidgetItem* node = window.DirectoryOutline1->currentItem();
    ASSERT_NE(node, nullptr);
    QStringList chain;
    // Walks from the selected item up to the top, requiring each level to be expanded and building
    // the chain of names, top first.
    for (QTreeWidgetItem* item = node; item; item = item->parent()) {
        EXPECT_TRUE(item->isExpanded()) << item->text(0).toStdString();
        chain.prepend(item->text(0));
    }
    const QString root = window.DirectoryOutline1->drive();
    EXPECT_EQ(chain.first(), root);
    EXPECT_EQ(window.DriveComboBox1->currentText(), root);
    // The top item is the drive, and the rest joined with "/" rebuilds the target. For example "/"
    // plus "tmp/x/Backup/Daily Set/MiXed" gives the full path.
    EXPECT_EQ(withSeparator(root) + chain.mid(1).join('/'), target);
}

TEST_F(DirectoryTest, ChoosingAFolderSetsTheTargetAndTheWorkingDirectory) {
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Nightly"));
    TForm1& window = open();
    QTreeWidgetItem* here = window.DirectoryOutline1->currentItem();
    ASSERT_NE(here, nullptr);
    // Expanded first so the child items are there to be found.
    here->setExpanded(true);
    QTreeWidgetItem* nightly = window.DirectoryOutline1->childNamed(here, "Nightly");
    ASSERT_NE(nightly, nullptr);

    window.DirectoryOutline1->setCurrentItem(nightly);
    EXPECT_EQ(window.Edit1->text(), dir.path() + "/Nightly/");
    EXPECT_EQ(QDir::currentPath(), dir.path() + "/Nightly");
}

TEST_F(DirectoryTest, AVolumeThatCannotBeOpenedShowsTheDriveMessageAndChangesNothing) {
    TForm1& window = open();
    const QString drive = window.DirectoryOutline1->drive();
    // The second volume does not exist, so choosing it must fail.
    window.DriveComboBox1->setVolumes({drive, "/no/such/volume"});
    window.DriveComboBox1->setCurrentIndex(1);
    // Called directly, as setCurrentIndex alone is not relied on to run the handler.
    window.DriveComboBox1Change();

    EXPECT_EQ(catcher.texts(), (std::vector<QString>{"温馨提示：\n此盘符不能正常打开，请选择其它磁盘盘符"}));
    // After the box the drive list, the outline and the target all go back to the first volume.
    EXPECT_EQ(window.DriveComboBox1->currentText(), drive);
    EXPECT_EQ(window.DirectoryOutline1->drive(), drive);
    EXPECT_EQ(window.Edit1->text(), dir.path() + "/");
}

// --- Qt's own texts ---

TEST(QtTranslations, MessageBoxButtonsFollowTheLocale) {
    // Simplified and traditional Chinese use different characters for the OK button, and English
    // gives "OK".
    struct Case {
        const char* locale;
        const char* ok;
    } cases[] = {{"zh_CN", "确定"}, {"zh_TW", "確定"}, {"en_US", "OK"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        QTranslator* translator = installQtTranslations(QLocale(QString::fromLatin1(c.locale)));
        QMessageBox box(QMessageBox::NoIcon, "", "", QMessageBox::Ok);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8(c.ok));
        delete translator; // and with it the translation
    }
}

// --- the tray icon and hiding ---

class TrayTest : public FormTest {
protected:
    // Overriding trayAvailable lets one test pretend there is a notification area and another that
    // there is none, whatever the host offers.
    TForm1& shown(bool tray) {
        TForm1& window = open();
        window.trayAvailable = [tray] { return tray; };
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        return window;
    }
    // Restored because minimising clears the global, which would leak into the tests that follow.
    void TearDown() override {
        ShowMainWindow = true;
        FormTest::TearDown();
    }
};

// With a tray, close() returns false and only hides the window while the icon stays. Trigger,
// middle click and unknown activations leave it hidden; only a double click shows it, and a second
// one keeps it shown.
TEST_F(TrayTest, CloseHidesAndOnlyADoubleClickShowsAgain) {
    TForm1& window = shown(true);
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.TrayIcon->isVisible());

    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        window.HandleTrayNotify(reason);
        EXPECT_FALSE(window.isVisible()) << reason;
    }
    window.HandleTrayNotify(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());
    window.HandleTrayNotify(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());
}

// Minimising with a tray hides the window and clears ShowMainWindow; the menu's first item brings
// it back in the normal state, not minimised.
TEST_F(TrayTest, MinimisingHidesAndShowingGivesTheNormalState) {
    TForm1& window = shown(true);
    window.showMinimized();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(ShowMainWindow);

    window.N1->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

// Without a notification area a menu button is shown instead, and close() minimises the window,
// keeping ShowMainWindow set.
TEST_F(TrayTest, WithoutANotificationAreaCloseAndMinimiseOnlyMinimise) {
    TForm1& window = shown(false);
    EXPECT_TRUE(window.MenuButton->isVisible());
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(ShowMainWindow);
}

// Exit only asks the event loop to stop and hides the icon; the request flag is cleared before and
// after so other tests do not see it.
TEST_F(TrayTest, ExitAsksToTerminateAndRemovesTheIcon) {
    TForm1& window = shown(true);
    clearTerminationRequest();
    window.N3->trigger();
    EXPECT_TRUE(terminationRequested());
    EXPECT_FALSE(window.TrayIcon->isVisible());
    EXPECT_TRUE(window.isVisible()); // the loop ends; nothing closes the window first
    clearTerminationRequest();
}

// The menu has four items, each with a 16 by 16 icon, and the tray tooltip is fixed.
TEST_F(TrayTest, MenuCaptionsShowTheirFinalAmpersand) {
    TForm1& window = open();
    const QList<QAction*> actions = window.PopupMenu1->actions();
    ASSERT_EQ(actions.size(), 4);
    const char* captions[] = {"数据库自动备份管理&", "注册为开机启动&", "立即备份&", "系统退出&"};
    for (int i = 0; i < 4; ++i) {
        // "&&" is how a menu shows one "&"
        EXPECT_EQ(actions[i]->text().replace("&&", "&"), captions[i]);
        EXPECT_EQ(actions[i]->icon().availableSizes().value(0), QSize(16, 16));
    }
    EXPECT_EQ(window.TrayIcon->toolTip(), "MS SQL Server Corvessa");
}

// The program's own folders for log-on entries come from the XDG variables: the machine-wide one cannot be written
// here, so the user's entry is made, shown checked, and removed again; a failure says so.
TEST_F(TrayTest, LogOnItemRegistersForThisUserShowsItCheckedAndUnregisters) {
    // A regular file where a folder is expected makes any path below it impossible to create, so
    // the machine-wide folder cannot be written.
    std::ofstream(dir.path().toStdString() + "/file") << "a file where a folder should be";
    Environment environment;
    environment.set("XDG_CONFIG_DIRS", dir.path().toStdString() + "/file/xdg");
    environment.set("XDG_CONFIG_HOME", dir.path().toStdString() + "/config");
    const std::filesystem::path entry =
        directory() / "config" / "autostart" / (executablePath().filename().string() + ".desktop");
    TForm1& window = open();
    // The check state is read as the menu is about to show, so the signal is invoked before each
    // check.
    QMetaObject::invokeMethod(window.PopupMenu1, "aboutToShow");
    ASSERT_TRUE(window.N2->isCheckable());
    EXPECT_FALSE(window.N2->isChecked());

    window.N2->trigger();
    EXPECT_EQ(catcher.texts(), (std::vector<QString>{"温馨提示：\n\n软件已成功注册为开机自动启动"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(entry));
    EXPECT_TRUE(window.N2->isChecked());
    // Unchecked by hand, then read back from the entry on disk as the menu opens.
    window.N2->setChecked(false);
    QMetaObject::invokeMethod(window.PopupMenu1, "aboutToShow");
    EXPECT_TRUE(window.N2->isChecked()) << "the menu reads the state back as it opens";

    catcher.clear();
    window.N2->trigger();
    EXPECT_EQ(catcher.texts(), (std::vector<QString>{"温馨提示：\n\n已取消开机自动启动"}));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(window.N2->isChecked());

    catcher.clear();
    // The user folder now lies below the file too, so registering fails. There is one box starting
    // with the failure text, and the item stays unchecked.
    environment.set("XDG_CONFIG_HOME", dir.path().toStdString() + "/file/config");
    window.N2->trigger();
    ASSERT_EQ(catcher.boxes().size(), 1u);
    EXPECT_TRUE(catcher.boxes()[0].text.startsWith("开机自动启动设置失败：\n"))
        << catcher.boxes()[0].text.toStdString();
    EXPECT_FALSE(window.N2->isChecked());
}

} // namespace
} // namespace corvessa::test
