/*
 * Keeps one freetds.conf for the whole process, so that a connection can name a server section
 * which carries certificate checking. freeTdsSection builds a section body from values checked by
 * confValue and passes it to the single PrivateConfig. PrivateConfig reuses the name of an
 * identical body, or else appends the body and rewrites the file. The folder and FREETDSCONF are
 * made on first need, and the static instance's destructor deletes the folder at exit; one mutex
 * covers the folder and the bodies.
 */
#include "engine/FreeTdsConfig.h"

#include "core/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace corvessa {

namespace {

/// FreeTDS reads freetds.conf a line at a time into 256 bytes.
constexpr std::size_t LineLimit = 250;

/// A value as freetds.conf can hold it: ";" and "#" start a comment there, and blanks are trimmed and squeezed.
std::string confValue(const std::string& what, const std::string& value) {
    // An empty value also counts here, so a missing host, port or CA file is refused rather than
    // written as an empty setting.
    const bool blanks = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                        value.find("  ") != std::string::npos || value.find('\t') != std::string::npos;
    if (blanks || value.find_first_of(";#\r\n") != std::string::npos)
        throw ConvertError(what + "“" + value + "”含有 FreeTDS 配置文件无法表示的字符（; # 换行或连续空格），请更改");
    // Values longer than 230 bytes are refused, which leaves room on the 250-byte line for the
    // key, the tab and the equals sign.
    if (value.size() > LineLimit - 20)
        throw ConvertError(what + "“" + value + "”太长，FreeTDS 配置文件无法容纳，请缩短");
    return value;
}

/// The process's own freetds.conf: its sections, and where it lies.
class PrivateConfig {
public:
    ~PrivateConfig() {
        if (folder_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void prepare() {
        std::lock_guard lock(mutex_);
        if (folder_.empty())
            makeFolder();
    }

    std::string section(const std::string& body) {
        std::lock_guard lock(mutex_);
        // Identical bodies share one section, so repeated connections to the same server do not
        // grow the file.
        for (std::size_t i = 0; i < bodies_.size(); ++i)
            if (bodies_[i] == body)
                return name(i);
        if (folder_.empty())
            makeFolder();
        bodies_.push_back(body);
        write();
        return name(bodies_.size() - 1);
    }

private:
    // Sections are named by position from 1: corvessa-1, corvessa-2 and so on. Bodies are only
    // ever appended, so a name once given keeps its body.
    static std::string name(std::size_t index) { return "corvessa-" + std::to_string(index + 1); }

    void makeFolder() {
        std::string base = "/tmp";
        // XDG_RUNTIME_DIR is read after TMPDIR, so it wins when both hold an absolute path;
        // relative values are ignored.
        for (const char* variable : {"TMPDIR", "XDG_RUNTIME_DIR"})
            if (const char* value = std::getenv(variable); value && value[0] == '/')
                base = value;
        std::string pattern = base + "/corvessa-freetds-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw IoError("Cannot make a private folder in " + base + ": " + std::strerror(errno));
        folder_ = pattern;
        ::setenv("FREETDSCONF", (folder_ / "freetds.conf").c_str(), 1);
    }

    void write() {
        std::string text;
        for (std::size_t i = 0; i < bodies_.size(); ++i)
            text += "[" + name(i) + "]\n" + bodies_[i];
        const std::filesystem::path next = folder_ / "freetds.conf.new";
        // Every section is written to a side file that is then renamed over freetds.conf, so a
        // reader sees either the old file or the new one whole; O_NOFOLLOW refuses to write
        // through a symbolic link.
        const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw IoError("Cannot write " + next.string() + ": " + std::strerror(errno));
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (::close(fd) != 0 || !written || ::rename(next.c_str(), (folder_ / "freetds.conf").c_str()) != 0)
            throw IoError("Cannot write " + (folder_ / "freetds.conf").string() + ": " + std::strerror(errno));
    }

    std::mutex mutex_;
    std::filesystem::path folder_;
    std::vector<std::string> bodies_;
};

PrivateConfig& privateConfig() {
    static PrivateConfig config;
    return config;
}

} // namespace

void prepareFreeTdsConfig() {
    privateConfig().prepare();
}

std::string freeTdsSection(const FreeTdsSection& section) {
    std::string body = "\thost = " + confValue("服务器地址", section.host) + "\n";
    if (!section.instance.empty())
        body += "\tinstance = " + confValue("实例名", section.instance) + "\n";
    else
        body += "\tport = " + confValue("端口", section.port) + "\n";
    body += "\ttds version = 7.4\n\tencryption = " + std::string(section.require ? "require" : "request") +
            "\n\tca file = " + confValue("CAFile ", section.caFile) + "\n\tcheck certificate hostname = yes\n";
    return privateConfig().section(body);
}

} // namespace corvessa
