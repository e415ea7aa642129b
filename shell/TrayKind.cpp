#include "shell/TrayKind.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QMenu>
#include <QSystemTrayIcon>

namespace corvessa {

TrayKind currentTrayKind() {
    // Qt reads the property through an interface built from the watcher's introspection, as done here: a watcher
    // whose introspection leaves the property out gets an XEmbed icon from Qt, and the same answer here.
    const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusInterface watcher(watcherName, QStringLiteral("/StatusNotifierWatcher"), watcherName,
                           QDBusConnection::sessionBus());
    if (watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool())
        return TrayKind::StatusNotifierItem;
    return TrayKind::XEmbed;
}

QString statusNotifierMenuText(const QString& menuText) {
    QString shown; // as the QMenu draws it
    for (qsizetype i = 0; i < menuText.size(); ++i) {
        if (menuText[i] == u'&' && ++i == menuText.size())
            break;
        shown += menuText[i];
    }
    // In a DBusMenu label "__" shows one "_" and a lone "_" marks a mnemonic; "&" is an ordinary character.
    QString text = shown.replace(u'_', QStringLiteral("__"));
    const qsizetype ampersand = text.indexOf(u'&');
    if (ampersand >= 0 && ampersand < text.size() - 1)
        text.insert(ampersand, u'&'); // Qt sends "&&" there as "_&", which shows "&"
    return text;
}

void attachTrayMenu(QSystemTrayIcon& icon, QMenu& menu, TrayKind kind) {
    if (kind == TrayKind::StatusNotifierItem) {
        for (QAction* action : menu.actions())
            action->setText(statusNotifierMenuText(action->text()));
    }
    icon.setContextMenu(&menu);
}

} // namespace corvessa
