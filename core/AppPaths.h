#pragma once

#include <filesystem>

namespace corvessa {

/// The directory of the running executable. A plain build keeps the settings file and the backup log there, so a
/// copy of the program in another folder keeps its own files.
std::filesystem::path executableDirectory();

/// The full path of the running executable.
std::filesystem::path executablePath();

/// Where the program keeps its settings file and its backup log.
struct AppFiles {
    std::filesystem::path settings; ///< the settings file, "AutoOrmitane.dat"
    std::filesystem::path log;      ///< the backup log, "AutoOrmitane.log"
};

/// Both files in one directory: beside the executable in a plain build.
AppFiles filesIn(const std::filesystem::path& directory);

/// The per-user files of an installed program, which cannot write beside its executable: the settings in
/// $XDG_CONFIG_HOME/corvessa and the log in $XDG_STATE_HOME/corvessa. A variable that is unset, empty or not an
/// absolute path stands for ~/.config or ~/.local/state, as the XDG base directories say; the home folder is $HOME,
/// or the user database's when $HOME is not an absolute path.
AppFiles userFiles();

/// The program's files: userFiles() in a build made with CORVESSA_XDG_FILES (the installed package), otherwise
/// filesIn(executableDirectory()). Nothing else differs between the two builds.
AppFiles applicationFiles();

/// Creates the missing folders above both files, each new one with mode 0700, since the settings file holds a
/// password. Folders that exist are left as they are. Throws IoError naming the folder when one cannot be created.
void createFolders(const AppFiles& files);

} // namespace corvessa
