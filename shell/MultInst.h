#pragma once

#include <functional>
#include <string>

namespace corvessa::MultInst {

/// The folder of the guard, which only this user may enter: $XDG_RUNTIME_DIR/corvessa, or, when that is not set,
/// $XDG_CACHE_HOME/corvessa (~/.cache/corvessa by default). Never a fixed name in a shared folder such as /tmp, which
/// another user could make first.
std::string guardFolder();

/// The single-instance guard. Runs once, before the main window exists: takes the per-user marker or, when another
/// instance holds it, clears ShowMainWindow and sends that instance the query. Must be called after the
/// QApplication object exists and before the main window is created. Creates the guard's folder (mode 0700) when
/// missing; throws IoError, with a message for the operator, when it cannot or when the folder is a link, belongs to
/// another user or is open to others: the program must not start then.
void initialization();

/// Tells the guard how to show this instance's main window when another instance asks for it: shown, raised and
/// activated, also when it is minimised or hidden in the tray.
void setRaiseMainWindow(std::function<void()> raise);

/// Releases the marker and stops answering. Runs once, after the message loop has ended and the main window has
/// been destroyed.
void finalization();

} // namespace corvessa::MultInst
