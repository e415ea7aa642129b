#include "shell/Autostart.h"

#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "shell/Application.h"

#include <cstdlib>
#include <string_view>

namespace corvessa {
namespace {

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

} // namespace

std::filesystem::path autostartDirectory() {
    const char* overridden = std::getenv("CORVESSA_AUTOSTART_DIR");
    return overridden && *overridden ? std::filesystem::path(overridden) : std::filesystem::path("/etc/xdg/autostart");
}

std::string desktopExecValue(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    const bool quoted = path.find_first_of(ReservedInExec) != std::string::npos;
    std::string argument = quoted ? "\"" : "";
    for (char c : path) {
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

void registerAutostart(const std::filesystem::path& directory, const std::filesystem::path& executable) {
    if (executable.filename().empty())
        throw IoError("Not an executable file: " + executable.string());
    const std::filesystem::path target = directory / (executable.filename().string() + ".desktop");
    const std::string entry = std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + ApplicationTitle +
                              "\n" + "Exec=" + desktopExecValue(executable) + "\n" +
                              "TryExec=" + escapeString(executable.string()) + "\n" + "Terminal=false\n";
    replaceFileAtomically(target, entry, 0644, nullptr, "Cannot write " + target.string());
}

} // namespace corvessa
