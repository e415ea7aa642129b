#pragma once

#include "core/AppPaths.h"

#include <ostream>

namespace corvessa {

class Clock;

/// Exit statuses of --backup-now.
enum HeadlessStatus {
    AllBackedUp = 0,   ///< every planned database was backed up
    SomeFailed = 1,    ///< at least one was not (or the purge or the log failed); each failure is in the log
    SettingsError = 2, ///< no settings file, unreadable settings, no saved login or an empty plan; nothing was run
};

/// What a run without a window works with.
struct HeadlessContext {
    AppFiles files;
    const Clock& clock;
    std::ostream& out; ///< every log line written, in UTF-8, as it is written
    std::ostream& err; ///< errors, and a one-line summary when a database failed
};

/// --backup-now: backs up every database of the saved plan once, with the same connection, statements and log lines
/// as the scheduled run, under the run lock; then runs the retention purge as a start of the program does; records
/// the run's minute as `lastrun`, since it stands for the day's scheduled run; then returns its HeadlessStatus. Needs no display, never reads input, and does not take the single-instance role, so
/// it can run beside the program's window (the run lock keeps the two runs apart).
int runBackupNow(const HeadlessContext& context);

} // namespace corvessa
