#include "shell/TrayKind.h"

#include <QAction>
#include <QActionEvent>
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

namespace {

/// Keeps the labels of a menu exported to a StatusNotifierItem host fitted, also those of actions added or renamed
/// after the menu was attached. Fitting is not idempotent ("A&&" gives "A&", which gives "A"), so each action
/// remembers the text it was given.
class ItemLabels final : public QObject {
public:
    explicit ItemLabels(QMenu& menu) : QObject(&menu) {
        for (QAction* action : menu.actions())
            fit(action);
        menu.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionChanged)
            fit(static_cast<QActionEvent*>(event)->action());
        return QObject::eventFilter(watched, event);
    }

private:
    static void fit(QAction* action) {
        static constexpr const char* Fitted = "itemLabel";
        const QVariant fitted = action->property(Fitted);
        if (fitted.isValid() && fitted.toString() == action->text())
            return;
        const QString label = statusNotifierMenuText(action->text());
        action->setProperty(Fitted, label);
        action->setText(label); // changes the action again, and finds it fitted
    }
};

} // namespace

void attachTrayMenu(QSystemTrayIcon& icon, QMenu& menu, TrayKind kind) {
    if (kind == TrayKind::StatusNotifierItem)
        new ItemLabels(menu);
    icon.setContextMenu(&menu);
}

} // namespace corvessa
