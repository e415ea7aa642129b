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
