#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvessa {

/// Where the desktop looks for the programs to start at this user's log-on, in order of precedence: the user's own
/// folder, then the machine-wide folders. An entry in an earlier folder hides one of the same file name in a later
/// folder; an entry with Hidden=true stops the program from starting.
struct AutostartPlaces {
    std::filesystem::path user;                 ///< $XDG_CONFIG_HOME/autostart, by default ~/.config/autostart
    std::vector<std::filesystem::path> machine; ///< <each folder of $XDG_CONFIG_DIRS>/autostart, by default /etc/xdg

    /// The folders of the user running the program, from the XDG base directory variables.
    static AutostartPlaces ofThisUser();
};

/// Which entry a registration wrote.
enum class AutostartScope { MachineWide, ThisUser };

/// The Exec value that starts the executable with no arguments: the path quoted when it holds reserved characters,
/// with the escapes of desktop entry files, so that every launcher reads back the same path.
std::string desktopExecValue(const std::filesystem::path& executable);

/// Writes "<directory>/<executable file name>.desktop" (Type, Name, Exec, TryExec, Terminal). The file is replaced
/// atomically, so another program never reads half an entry; writing it again, or for the same file name at another
/// path, overwrites the same entry. Throws IoError when the file cannot be written; nothing is left behind then.
void registerAutostart(const std::filesystem::path& directory, const std::filesystem::path& executable);

/// Whether the program will start at this user's log-on: the entry of its file name that counts (the user's own,
/// else the first machine-wide one) exists, is not hidden and starts this executable.
bool autostartEnabled(const AutostartPlaces& places, const std::filesystem::path& executable);

/// Makes the program start at log-on: for every user through the first machine-wide folder when this process may
/// write there, otherwise for this user through the user's folder (created when missing). A user's entry that would
/// hide the machine-wide one is removed. Throws IoError when neither can be done.
AutostartScope enableAutostart(const AutostartPlaces& places, const std::filesystem::path& executable);

/// Stops the program from starting at this user's log-on: removes the user's entry and the machine-wide entries this
/// process may remove; where a machine-wide entry remains, writes a user's entry with Hidden=true, which the desktop
/// obeys in its place. Throws IoError when that cannot be done.
void disableAutostart(const AutostartPlaces& places, const std::filesystem::path& executable);

} // namespace corvessa
