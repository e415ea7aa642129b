/*
 * Manages the desktop autostart entry that starts the executable at log-on.
 * AutostartPlaces::ofThisUser finds the user's folder and the machine-wide folders from the XDG
 * variables. The entry is named after the executable's file name, and the first folder holding it,
 * the user's before the machine's, is the one obeyed. enableAutostart writes a machine-wide entry
 * when it can, or else a user entry. disableAutostart removes entries and hides any machine-wide
 * one it cannot remove behind a Hidden user entry. autostartEnabled reads the obeyed entry back
 * and compares it with what entryText writes.
 */
#include "shell/Autostart.h"

#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/SplitText.h"
#include "shell/Application.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// A path holding any of these is put in double quotes, and inside the quotes each character of
// EscapedInQuotes also gets a backslash.
constexpr std::string_view ReservedInExec = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view EscapedInQuotes = "\"`$\\";

/// The escapes every string value of a desktop entry file gets; they are undone before Exec is split.
std::string escapeString(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A path ending in a separator has an empty file name and is refused. Executables with the same
// file name share an entry name; autostartEnabled tells them apart by TryExec or Exec.
std::string entryName(const fs::path& executable) {
    if (executable.filename().empty())
        throw IoError("Not an executable file: " + executable.string());
    return executable.filename().string() + ".desktop";
}

/// The entry that starts the executable, or with `hidden` the one that stops a machine-wide entry for this user.
std::string entryText(const fs::path& executable, bool hidden) {
    std::string entry = std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + ApplicationTitle + "\n" +
                        "Exec=" + desktopExecValue(executable) + "\n" + "TryExec=" + escapeString(executable.string()) +
                        "\n" + "Terminal=false\n";
    if (hidden)
        entry += "Hidden=true\n";
    return entry;
}

void writeEntry(const fs::path& target, const std::string& entry) {
    replaceFileAtomically(target, entry, 0644, nullptr, "Cannot write " + target.string());
}

/// Removes an entry; one that is not there is fine.
void removeEntry(const fs::path& entry) {
    std::error_code error;
    // The error_code overload reports no error for a missing file, so only a real failure throws.
    fs::remove(entry, error);
    if (error)
        throw IoError("Cannot remove " + entry.string() + ": " + error.message());
}

bool isEntry(const fs::path& entry) {
    std::error_code error;
    // Any error, such as an unreadable folder, counts as no entry.
    return fs::is_regular_file(entry, error);
}

std::vector<fs::path> folders(const AutostartPlaces& places) {
    // The user's folder comes first because its entry overrides a machine-wide one of the same
    // name; autostartEnabled relies on this order.
    std::vector<fs::path> all{places.user};
    all.insert(all.end(), places.machine.begin(), places.machine.end());
    return all;
}

/// The keys of the [Desktop Entry] group as they stand in the file (escapes kept); empty when unreadable.
std::map<std::string, std::string> entryKeys(const fs::path& entry) {
    std::map<std::string, std::string> keys;
    std::ifstream in(entry, std::ios::binary);
    std::string line;
    bool inGroup = false;
    // Lines before the first group header are skipped. Only spaces are trimmed, the split is at
    // the first '=', and emplace keeps the first of duplicated keys.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with('[')) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inGroup || line.starts_with('#') || equals == std::string::npos)
            continue;
        const auto trimmed = [](std::string text) {
            const std::size_t first = text.find_first_not_of(' ');
            const std::size_t last = text.find_last_not_of(' ');
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        keys.emplace(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
    }
    return keys;
}

} // namespace

// Example: /opt/a$b is quoted because of '$' and becomes "/opt/a\$b"; escapeString then writes
// that backslash as two. A path /a%b needs no quotes and becomes /a%%b.
std::string desktopExecValue(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    const bool quoted = path.find_first_of(ReservedInExec) != std::string::npos;
    std::string argument = quoted ? "\"" : "";
    for (char c : path) {
        // '%' starts a field code in Exec, so a literal one is doubled.
        if (c == '%')
            argument += '%';
        else if (quoted && EscapedInQuotes.find(c) != std::string_view::npos)
            argument += '\\';
        argument += c;
    }
    if (quoted)
        argument += '"';
    return escapeString(argument);
}

void registerAutostart(const fs::path& directory, const fs::path& executable) {
    writeEntry(directory / entryName(executable), entryText(executable, false));
}

AutostartPlaces AutostartPlaces::ofThisUser() {
    AutostartPlaces places;
    // A relative path in these variables is invalid and is ignored.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // If none of the three sources applies, places.user stays empty and enableAutostart later
    // refuses the user's folder.
    if (configHome && fs::path(configHome).is_absolute())
        places.user = fs::path(configHome) / "autostart";
    else if (home && fs::path(home).is_absolute())
        places.user = fs::path(home) / ".config" / "autostart";
    else if (const passwd* account = getpwuid(getuid()); account && account->pw_dir)
        places.user = fs::path(account->pw_dir) / ".config" / "autostart";
    const char* configDirs = std::getenv("XDG_CONFIG_DIRS");
    // An unset or empty XDG_CONFIG_DIRS means /etc/xdg. For "/etc/xdg:rel:/usr/etc" only the two
    // absolute folders are kept.
    for (const std::string& folder : SplitText(configDirs && *configDirs ? configDirs : "/etc/xdg", ":"))
        if (fs::path(folder).is_absolute())
            places.machine.push_back(fs::path(folder) / "autostart");
    return places;
}

bool autostartEnabled(const AutostartPlaces& places, const fs::path& executable) {
    const std::string name = entryName(executable);
    std::optional<fs::path> counting;
    for (const fs::path& folder : folders(places))
        if (isEntry(folder / name)) {
            counting = folder / name;
            break;
        }
    // The first entry found counts even if it belongs to another executable; a later folder is
    // never consulted.
    if (!counting)
        return false;
    const std::map<std::string, std::string> keys = entryKeys(*counting);
    const auto value = [&](const char* key) {
        const auto found = keys.find(key);
        return found == keys.end() ? std::string() : found->second;
    };
    if (value("Hidden") == "true")
        return false;
    // TryExec, when present, decides; otherwise Exec must match exactly. An unreadable entry has
    // no keys, so its empty Exec never matches.
    return keys.contains("TryExec") ? value("TryExec") == escapeString(executable.string())
                                    : value("Exec") == desktopExecValue(executable);
}

AutostartScope enableAutostart(const AutostartPlaces& places, const fs::path& executable) {
    const std::string name = entryName(executable);
    const std::string entry = entryText(executable, false);
    // Only the first machine folder is tried, and only when the process can write to it.
    if (!places.machine.empty() && ::access(places.machine.front().c_str(), W_OK) == 0) {
        writeEntry(places.machine.front() / name, entry);
        // The user's own entry of the same name would be obeyed instead.
        removeEntry(places.user / name);
        return AutostartScope::MachineWide;
    }
    if (places.user.empty())
        throw IoError("No folder for this user's log-on entries");
    std::error_code error;
    fs::create_directories(places.user, error);
    if (error)
        throw IoError("Cannot create " + places.user.string() + ": " + error.message());
    writeEntry(places.user / name, entry);
    return AutostartScope::ThisUser;
}

void disableAutostart(const AutostartPlaces& places, const fs::path& executable) {
    const std::string name = entryName(executable);
    bool machineWideRemains = false;
    for (const fs::path& folder : places.machine) {
        std::error_code error;
        // remove returns false when nothing was removed, so an entry that fails to go marks the
        // machine-wide one as still active.
        if (isEntry(folder / name) && !fs::remove(folder / name, error))
            machineWideRemains = true;
    }
    if (!machineWideRemains) {
        removeEntry(places.user / name);
        return;
    }
    std::error_code error;
    fs::create_directories(places.user, error);
    if (error)
        throw IoError("Cannot create " + places.user.string() + ": " + error.message());
    // The Hidden entry in the user's folder is obeyed before the remaining machine-wide one and
    // stops it for this user only.
    writeEntry(places.user / name, entryText(executable, true));
}

} // namespace corvessa
