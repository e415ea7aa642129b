#pragma once

#include <filesystem>
#include <string>

namespace corvessa {

/// The machine-wide list of programs started at every user's log-on: /etc/xdg/autostart, or the directory named by
/// the environment variable CORVESSA_AUTOSTART_DIR when it is set and not empty.
std::filesystem::path autostartDirectory();

/// The Exec value that starts the executable with no arguments: the path quoted when it holds reserved characters,
/// with the escapes of desktop entry files, so that every launcher reads back the same path.
std::string desktopExecValue(const std::filesystem::path& executable);

/// Enters the executable into the log-on list: writes "<directory>/<executable file name>.desktop" (Type, Name, Exec,
/// TryExec, Terminal). The file is replaced atomically, so another program never reads half an entry; writing it
/// again, or for the same file name at another path, overwrites the same entry. Throws IoError when the file cannot
/// be written; nothing is left behind then.
void registerAutostart(const std::filesystem::path& directory, const std::filesystem::path& executable);

} // namespace corvessa
