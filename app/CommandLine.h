#pragma once

#include <string>

namespace corvessa {

/// What the command line asks for.
enum class Command {
    Window,    ///< no option of the program's own: the window, the tray and the daily schedule
    BackupNow, ///< --backup-now: run the saved plan once without a display, then exit
    Help,      ///< --help: print the usage text
    Version,   ///< --version: print the version
    Invalid,   ///< anything else: a usage error
};

/// The command and, for Invalid, what was wrong.
struct CommandLine {
    Command command = Command::Window;
    std::string error;
};

/// Reads the arguments after the program name, before any application object exists, so that --help, --version,
/// --backup-now and usage errors never need a display. The window also accepts the options QApplication itself
/// takes (-platform NAME, -display NAME, -style NAME, -session ID, ...), which the desktop may pass. --help and
/// --version win over everything else but an invalid argument; --backup-now stands alone.
CommandLine parseCommandLine(int argc, const char* const* argv);

/// The text --help prints, naming the program's settings file and log.
std::string usageText(const std::string& settingsFile, const std::string& logFile);

/// The text --version prints.
std::string versionText();

} // namespace corvessa
