#pragma once

#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace corvessa {

/// The two ways a Linux desktop shows a tray icon. Qt picks one by itself when it makes the icon and never says which.
enum class TrayKind {
    /// An icon window docked into the notification area: it gets the mouse itself, so a double click arrives as a
    /// single click followed by a double click, and Qt opens the icon's menu on the right-button press.
    XEmbed,
    /// An item on the session bus drawn by the desktop's host (KDE, GNOME's AppIndicator extension, Deepin, Kylin,
    /// every Wayland session): a click arrives as one activation, with no double click, and the host draws the
    /// icon's menu from what Qt exports over DBusMenu.
    StatusNotifierItem,
};

/// The kind of tray Qt uses for an icon made now. Asks the session bus what Qt asks: the watcher's name is owned and
/// it reports a registered host. Qt keeps its first answer, so ask when the icon is made.
TrayKind currentTrayKind();

/// The text to give a menu action so that a StatusNotifierItem host shows the label a QMenu shows for `menuText`.
/// Qt exports an action's text as its DBusMenu label with the first "&" that is not the last character turned into
/// the mnemonic mark "_" and nothing else changed, while a QMenu shows "&&" as "&" and hides a lone "&".
QString statusNotifierMenuText(const QString& menuText);

/// Makes `menu` the icon's own menu: on an XEmbed tray Qt opens it on the right-button press, for a
/// StatusNotifierItem it is exported for the host to draw, with each action's text fitted to show what the QMenu
/// shows, also for actions added or renamed later.
void attachTrayMenu(QSystemTrayIcon& icon, QMenu& menu, TrayKind kind);

} // namespace corvessa
