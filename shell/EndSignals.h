#pragma once

namespace corvessa {

/// Makes SIGTERM and SIGINT end the program in order, as the tray's exit does once confirmed: the message loop ends,
/// so a backup run going is stopped, its lines are written and its thread is joined before the process goes. The
/// system sends SIGTERM at shutdown and when it ends a session's processes; left to its default, the signal would end
/// the process in the middle of a backup with nothing logged. Call once, after the application object exists.
void endOnTerminationSignals();

} // namespace corvessa
