#include "core/BackupLog.h"

#include "core/Errors.h"
#include "core/Gbk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvessa {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw IoError(std::string(what) + " the backup log " + path.string() + ": " + std::strerror(error));
}

/// An open descriptor of the log; closed at the end of the scope whatever happens. `close()` reports its own
/// failure, the destructor (reached only while unwinding or after close) stays silent.
class LogDescriptor {
public:
    LogDescriptor(const std::filesystem::path& path, int flags) : path_(path), fd_(::open(path.c_str(), flags, 0644)) {}
    ~LogDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LogDescriptor(const LogDescriptor&) = delete;
    LogDescriptor& operator=(const LogDescriptor&) = delete;

    int fd() const { return fd_; }

    void close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            fail("Cannot close", path_, errno);
    }

private:
    const std::filesystem::path& path_;
    int fd_;
};

} // namespace

BackupLog::BackupLog(std::filesystem::path path) : path_(std::move(path)) {}

void BackupLog::AppendLogLine(std::string_view text) const {
    std::string bytes = utf8ToGbkReplacing(text);
    bytes += "\r\n";
    LogDescriptor file(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
    if (file.fd() < 0)
        fail("Cannot open", path_, errno);
    ssize_t written;
    do
        written = ::write(file.fd(), bytes.data(), bytes.size());
    while (written < 0 && errno == EINTR);
    if (written < 0)
        fail("Cannot write to", path_, errno);
    if (static_cast<size_t>(written) != bytes.size())
        throw IoError("Cannot write to the backup log " + path_.string() + ": only " + std::to_string(written) +
                      " of " + std::to_string(bytes.size()) + " bytes were written");
    file.close();
}

std::vector<std::string> BackupLog::readLines() const {
    LogDescriptor file(path_, O_RDONLY | O_CLOEXEC);
    if (file.fd() < 0) {
        if (errno == ENOENT)
            return {};
        fail("Cannot open", path_, errno);
    }
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0)
        fail("Cannot read", path_, errno);
    std::string bytes;
    bytes.resize(static_cast<size_t>(std::max<off_t>(status.st_size, 0)) + 1);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        ssize_t got = ::read(file.fd(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Cannot read", path_, errno);
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    file.close();
    bytes.resize(filled);
    // Decoding may only turn invalid bytes into U+FFFD one at a time, and no GBK trail byte is a CR or an LF, so
    // splitting the decoded text finds exactly the line ends of the bytes.
    return splitLogLines(gbkToUtf8Lenient(bytes));
}

void BackupLog::clear() const {
    LogDescriptor file(path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (file.fd() < 0)
        fail("Cannot empty", path_, errno);
    file.close();
}

std::vector<std::string> splitLogLines(std::string_view text) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
        const char* lineEnd = p;
        while (lineEnd != end && *lineEnd != '\r' && *lineEnd != '\n')
            ++lineEnd;
        lines.emplace_back(p, lineEnd);
        if (lineEnd == end)
            break;
        p = lineEnd + 1;
        if (*lineEnd == '\r' && p != end && *p == '\n')
            ++p;
    }
    return lines;
}

namespace LogLine {

std::string backupSucceeded(std::string_view dateTimeText, std::string_view database, std::string_view filePath) {
    std::string line(dateTimeText);
    line.append(" 数据库（").append(database).append("）备份成功，文件保存在：").append(filePath);
    return line;
}

std::string backupFailed(std::string_view dateTimeText, std::string_view database) {
    std::string line(dateTimeText);
    line.append(" 数据库（").append(database).append("）备份失败");
    return line;
}

std::string filePurged(std::string_view dateTimeText, std::string_view fileName) {
    std::string line(dateTimeText);
    line.append(" 数据库备份文件（").append(fileName).append("）删除成功");
    return line;
}

} // namespace LogLine

} // namespace corvessa
