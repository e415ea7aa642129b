/*
 * Decides where the settings file and backup log live: beside the running executable, found
 * through the /proc/self/exe link, or in per-user XDG folders, chosen when the program is built.
 * The home folder comes from $HOME when it is absolute, otherwise from the user database, and
 * failing both an IoError is thrown. createFolders then makes any missing parent folders, working
 * from the top down, each with mode 0700.
 */
#include "core/AppPaths.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Errors.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace corvessa {
namespace {

/// The folder of the program's own files inside the XDG folders.
constexpr const char* XdgFolderName = "corvessa";

/// The value of an environment variable when it is an absolute path.
std::filesystem::path absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value counts as unset, so "" and "x/y" both give the fallback.
    if (!value || value[0] != '/')
        return {};
    return value;
}

std::filesystem::path homeFolder() {
    if (auto home = absoluteVariable("HOME"); !home.empty())
        return home;
    // If the user record's strings need more than these 16384 bytes, getpwuid_r fails with ERANGE
    // and the call throws.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The database's folder has to be absolute too, the same rule HOME must meet.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    throw IoError("Cannot find the home folder: HOME is not set and the user database has none");
}

/// $variable, or the home folder followed by `fallback`.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    if (auto folder = absoluteVariable(variable); !folder.empty())
        return folder;
    return homeFolder() / fallback;
}

void createFolder(const std::filesystem::path& folder) {
    // Ends the recursion at the top of a relative path (an empty parent) or at "/".
    if (folder.empty() || folder == folder.root_path())
        return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            throw IoError("Cannot create the folder " + folder.string() + ": a file of that name is in the way");
        return;
    }
    // Parents come first: with only /a on disk, /a/b/c makes /a/b and then /a/b/c.
    createFolder(folder.parent_path());
    // EEXIST is let through, so a folder that appears after the stat is not an error.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw IoError("Cannot create the folder " + folder.string() + ": " + std::strerror(errno));
}

} // namespace

std::filesystem::path executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw IoError("Cannot find the path of the running program: " + ec.message());
    return path;
}

std::filesystem::path executableDirectory() {
    return executablePath().parent_path();
}

AppFiles filesIn(const std::filesystem::path& directory) {
    return {directory / SettingsFileName, directory / LogFileName};
}

AppFiles userFiles() {
    return {xdgFolder("XDG_CONFIG_HOME", ".config") / XdgFolderName / SettingsFileName,
            xdgFolder("XDG_STATE_HOME", ".local/state") / XdgFolderName / LogFileName};
}

AppFiles applicationFiles() {
#ifdef CORVESSA_XDG_FILES
    return userFiles();
#else
    return filesIn(executableDirectory());
#endif
}

void createFolders(const AppFiles& files) {
    createFolder(files.settings.parent_path());
    createFolder(files.log.parent_path());
}

} // namespace corvessa
