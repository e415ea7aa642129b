#pragma once

#include <QString>

#include <exception>

namespace corvessa {

/// The application title, also the caption of every message box.
inline constexpr const char* ApplicationTitle = "SQL Server Corvessa";

/// Set when the application starts; the main window is shown when the message loop starts only while it is set.
/// Cleared by the single-instance guard in a second instance and when minimising hides the window; never set again.
extern bool ShowMainWindow;

/// Asks the application to terminate: posts a quit request, so the calling handler runs to its end first and the
/// message loop ends when it reaches the request.
void terminateApplication();

/// A plain modal notice: no icon, one OK button, the application title as caption, centred on the screen.
/// Runs a nested event loop until the operator dismisses it.
void ShowMessage(const QString& text);

/// Shows the busy cursor over the program's windows while it lives, for the handlers that block the window while
/// they wait on the server: a connection test, the catalogue, a backup run.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

/// The standard error box for an error that escaped a handler: the error's own text, the application title as
/// caption. The program goes on afterwards.
void showErrorBox(const std::exception& error);

} // namespace corvessa
