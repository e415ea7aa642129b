#pragma once

#include <QApplication>

namespace corvessa {

/// The application object. Every error that escapes an event handler ends that handler here and is shown in the
/// standard error box; the program then goes on. This is the only place where errors are caught on their way out of
/// a handler: handlers that can raise are reached through queued calls or event handlers, so an error never unwinds
/// through a signal emission.
class ShellApplication final : public QApplication {
public:
    ShellApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

/// Runs the message loop until terminateApplication's request reaches it. Returns at once when the termination was
/// requested before the loop started (a second instance that ends during start-up).
int runMessageLoop();

/// Whether terminateApplication has been called since the start (or the last clearTerminationRequest).
bool terminationRequested();

/// Forgets an earlier termination request; for tests that run several windows in one process.
void clearTerminationRequest();

} // namespace corvessa
