#pragma once

#include <functional>

namespace corvessa::MultInst {

/// The single-instance guard. Runs once, before the main window exists: takes the per-user marker or, when another
/// instance holds it, clears ShowMainWindow and sends that instance the query. Must be called after the
/// QApplication object exists and before the main window is created.
void initialization();

/// Tells the guard how to show this instance's main window when another instance asks for it: shown, raised and
/// activated, also when it is minimised or hidden in the tray.
void setRaiseMainWindow(std::function<void()> raise);

/// Releases the marker and stops answering. Runs once, after the message loop has ended and the main window has
/// been destroyed.
void finalization();

} // namespace corvessa::MultInst
