#include "tests/shell/FormFixture.h"

#include "shell/TrayKind.h"

#include <QMenu>
#include <QTest>

namespace corvessa::test {
namespace {

TEST(TrayKindTest, WithoutASessionBusTheIconIsDocked) {
    EXPECT_EQ(currentTrayKind(), TrayKind::XEmbed);
}

TEST(TrayKindTest, ItemLabelsShowWhatTheMenuShows) {
    // Qt exports the text with its first "&" before the end turned into "_"; a host shows "__" as "_", hides a lone
    // "_" (the mark of the next character) and shows "&" as it is.
    struct Case {
        const char* menuText;
        const char* itemText;
    } cases[] = {
        {"系统退出&&", "系统退出&"},  // shown "系统退出&": a final "&" is left alone by Qt
        {"系统退出&", "系统退出"},    // a lone final "&" is not shown in the menu
        {"A&&B", "A&&B"},             // exported "A_&B", shown "A&B"
        {"&Open", "Open"},            // the mnemonic is not carried over
        {"log_file&&", "log__file&"}, // shown "log_file&"
        {"A&&B&&", "A&&B&"},          // exported "A_&B&"
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusNotifierMenuText(QString::fromUtf8(c.menuText)), QString::fromUtf8(c.itemText)) << c.menuText;
}

TEST(TrayKindTest, AnItemMenuKeepsItsLabelsFittedAsActionsComeAndChange) {
    for (TrayKind kind : {TrayKind::XEmbed, TrayKind::StatusNotifierItem}) {
        QMenu menu;
        QSystemTrayIcon icon;
        QAction* first = menu.addAction(QStringLiteral("数据库自动备份管理&&"));
        QAction* last = menu.addAction(QStringLiteral("系统退出&&"));
        attachTrayMenu(icon, menu, kind);
        QAction* added = new QAction(QStringLiteral("立即备份&&"), &menu);
        menu.insertAction(last, added);
        last->setText(QStringLiteral("退出&&"));
        first->setIcon(QIcon()); // a change that leaves the text alone

        QStringList texts;
        for (const QAction* action : menu.actions())
            texts.append(action->text());
        if (kind == TrayKind::StatusNotifierItem)
            EXPECT_EQ(texts, QStringList({"数据库自动备份管理&", "立即备份&", "退出&"}));
        else
            EXPECT_EQ(texts, QStringList({"数据库自动备份管理&&", "立即备份&&", "退出&&"}));
        EXPECT_EQ(icon.contextMenu(), &menu);
    }
}

class ItemTrayTest : public FormTest {
protected:
    TForm1& hidden(TrayKind kind) {
        TForm1& window = open();
        window.trayAvailable = [] { return true; };
        window.trayKind = kind;
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.close();
        EXPECT_FALSE(window.isVisible());
        return window;
    }
};

TEST_F(ItemTrayTest, AnActivationShowsTheWindowOnlyOnAnItemTray) {
    struct Case {
        TrayKind kind;
        QSystemTrayIcon::ActivationReason reason;
        bool shows;
    } cases[] = {
        {TrayKind::StatusNotifierItem, QSystemTrayIcon::Trigger, true},
        {TrayKind::StatusNotifierItem, QSystemTrayIcon::MiddleClick, false},
        {TrayKind::StatusNotifierItem, QSystemTrayIcon::Context, false},
        {TrayKind::XEmbed, QSystemTrayIcon::Trigger, false},
        {TrayKind::XEmbed, QSystemTrayIcon::Context, false},
    };
    for (const Case& c : cases) {
        TForm1& window = hidden(c.kind);
        window.HandleTrayNotify(c.reason);
        EXPECT_EQ(window.isVisible(), c.shows) << int(c.kind) << " " << c.reason;
        EXPECT_FALSE(window.PopupMenu1->isVisible()) << int(c.kind) << " " << c.reason;
    }
}

} // namespace
} // namespace corvessa::test
