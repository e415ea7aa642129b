#include "shell/Application.h"

#include "shell/ShellApplication.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QThread>

namespace corvessa {

bool ShowMainWindow = true;

namespace {

bool terminateRequested = false;
bool inMessageLoop = false;

QString boxText(const QString& text) {
    QString result = text;
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    result.replace(u'\r', u'\n');
    return result;
}

/// A message box that places itself in the middle of its screen once it has its size.
class CentredBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (const QScreen* where = screen()) {
            QRect area = geometry();
            area.moveCenter(where->availableGeometry().center());
            move(area.topLeft());
        }
    }
};

/// Runs a plain box with one OK button until it is dismissed.
void runBox(QMessageBox::Icon icon, const QString& text) {
    CentredBox box(icon, QString::fromUtf8(ApplicationTitle), boxText(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    // Wide enough for the caption too, which the window manager draws in its own, larger font beside its buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int captionWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) * 2 + 40;
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0,
                      1, grid->columnCount());
    }
    box.exec();
}

} // namespace

ShellApplication::ShellApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ShellApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        showErrorBox(error);
    } catch (...) {
        showErrorBox(std::runtime_error("Unknown error"));
    }
    return false;
}

void terminateApplication() {
    terminateRequested = true;
    // Posted, so the calling handler runs to its end first. Only the running message loop (and the nested loops
    // inside it) is ended: a request made before the loop starts is seen by runMessageLoop instead.
    QMetaObject::invokeMethod(
        qApp,
        [] {
            if (inMessageLoop)
                QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

int runMessageLoop() {
    if (terminateRequested)
        return 0;
    inMessageLoop = true;
    const int result = QCoreApplication::exec();
    inMessageLoop = false;
    return result;
}

bool terminationRequested() {
    return terminateRequested;
}

void clearTerminationRequest() {
    terminateRequested = false;
}

void ShowMessage(const QString& text) {
    runBox(QMessageBox::NoIcon, text);
}

BusyCursor::BusyCursor() {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

BusyCursor::~BusyCursor() {
    QGuiApplication::restoreOverrideCursor();
}

void showErrorBox(const std::exception& error) {
    runBox(QMessageBox::Critical, QString::fromUtf8(error.what()));
}

} // namespace corvessa
