#include "shell/Autostart.h"

#include "core/Errors.h"
#include "shell/Application.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw IoError(what + " " + path.string() + ": " + std::strerror(error));
}

/// A temporary file beside the entry, removed unless it has been renamed into place.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& target)
        : path_((target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string()) {
        fd_ = mkstemp(path_.data());
        if (fd_ < 0)
            fail("Cannot create a file in", target.parent_path(), errno);
    }
    ~TempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t written = ::write(fd_, data.data(), data.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                fail("Cannot write", path_, errno);
            data.remove_prefix(size_t(written));
        }
    }

    void commit(const std::filesystem::path& target) {
        if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0)
            fail("Cannot write", path_, errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            fail("Cannot write", path_, errno);
        if (::rename(path_.c_str(), target.c_str()) != 0)
            fail("Cannot replace", target, errno);
        committed_ = true;
        const int directory = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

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
    TempFile file(target);
    file.write(entry);
    file.commit(target);
}

} // namespace corvessa
