#include "core/BackupLog.h"

#include "core/Errors.h"
#include "core/Gbk.h"
#include "core/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace corvessa {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw IoError(std::string(what) + " the backup log " + path.string() + ": " + std::strerror(error));
}

/// An open descriptor of the log; closed at the end of the scope whatever happens. `close()` reports its own
/// failure, the destructor (reached only while unwinding or after close) stays silent. Opening refuses anything
/// but a regular file at the path, without waiting on it; `what` names the operation in that error.
class LogDescriptor {
public:
    LogDescriptor(const std::filesystem::path& path, int flags, const char* what)
        : path_(path), fd_(openRegularFile(path, flags, 0644)) {
        if (fd_ == NotRegularFile)
            throw IoError(std::string(what) + " the backup log " + path.string() + ": it is not a regular file");
    }
    ~LogDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LogDescriptor(const LogDescriptor&) = delete;
    LogDescriptor& operator=(const LogDescriptor&) = delete;

    int fd() const { return fd_; }

    /// Reads up to `size` bytes, again when a signal interrupted the call; 0 at the end of the file.
    size_t read(char* to, size_t size) {
        ssize_t got;
        do
            got = ::read(fd_, to, size);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            fail("Cannot read", path_, errno);
        return static_cast<size_t>(got);
    }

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

/// Writes the whole line with one append, or nothing: a line only partly written (a full disk, a quota, a file size
/// limit) is cut off again, so the log keeps whole lines only and the next line never glues onto a torn one.
void appendWholeLine(const LogDescriptor& file, const std::filesystem::path& path, std::string_view bytes) {
    ssize_t written;
    do
        written = ::write(file.fd(), bytes.data(), bytes.size());
    while (written < 0 && errno == EINTR);
    if (written < 0)
        fail("Cannot write to", path, errno);
    if (static_cast<size_t>(written) == bytes.size())
        return;
    std::string message = "Cannot write to the backup log " + path.string() + ": only " + std::to_string(written) +
                          " of " + std::to_string(bytes.size()) + " bytes of the line were written";
    // In append mode the offset after the write is the end of the part written, whatever others appended before.
    const off_t end = ::lseek(file.fd(), 0, SEEK_CUR);
    if (end >= written && ::ftruncate(file.fd(), end - written) == 0)
        message += ", and were removed again";
    else
        message += std::string(", and removing them failed: ") + std::strerror(errno);
    throw IoError(message);
}

/// Bytes read and decoded at a time.
constexpr size_t ReadBlockSize = 1 << 20;

/// Calls `line` with each line of the text: CR LF, a lone CR and a lone LF each end one line.
template <typename Line> void forEachLineIn(std::string_view text, const Line& line) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* lf = nullptr; // the next LF at or after p, or end; searched again only once passed
    while (p != end) {
        if (!lf || lf < p) {
            lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!lf)
                lf = end;
        }
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(lf - p)));
        const char* lineEnd = cr ? cr : lf;
        line(std::string_view(p, static_cast<size_t>(lineEnd - p)));
        if (lineEnd == end)
            break;
        p = lineEnd + 1;
        if (p == lf && p != end)
            ++p; // the LF of a CR LF
    }
}

/// Adds the lines of the text to `lines`.
void appendLines(std::string_view text, std::vector<std::string>& lines) {
    forEachLineIn(text, [&lines](std::string_view line) { lines.emplace_back(line); });
}

} // namespace

BackupLog::BackupLog(std::filesystem::path path) : path_(std::move(path)) {}

void BackupLog::AppendLogLine(std::string_view text) const {
    std::string bytes = utf8ToGbkReplacing(text);
    bytes += "\r\n";
    try {
        LogDescriptor file(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, "Cannot open");
        if (file.fd() < 0)
            fail("Cannot open", path_, errno);
        appendWholeLine(file, path_, bytes);
        file.close();
    } catch (const IoError& error) {
        // The line is lost to the log: say so where the operator or a supervisor can still see it.
        std::fprintf(stderr, "corvessa: %s. Line not logged: %.*s\n", error.what(), static_cast<int>(text.size()),
                     text.data());
        throw;
    }
    if (echo_)
        echo_(text);
}

std::vector<std::string> BackupLog::readLines() const {
    LogDescriptor file(path_, O_RDONLY | O_CLOEXEC, "Cannot read");
    if (file.fd() < 0) {
        if (errno == ENOENT)
            return {};
        fail("Cannot open", path_, errno);
    }
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0)
        fail("Cannot read", path_, errno);
    // The lines as far as the file reached when it was opened; a line appended meanwhile shows next time.
    size_t size = static_cast<size_t>(std::max<off_t>(status.st_size, 0));
    auto bytes = std::make_unique_for_overwrite<char[]>(size);
    size_t filled = 0;
    while (filled < size) {
        const size_t got = file.read(bytes.get() + filled, size - filled);
        if (got == 0)
            break;
        filled += got;
    }
    file.close();

    // Decoded a block of about a megabyte at a time, each ending just after an LF, so the decoded text stays in the
    // cache while it is split. Decoding turns an invalid byte into U+FFFD one at a time and no GBK trail byte is a
    // CR or an LF, so the lines are those of the bytes.
    std::string_view text(bytes.get(), filled);
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    while (!text.empty()) {
        size_t blockEnd = text.size();
        if (text.size() > ReadBlockSize) {
            size_t lf = text.rfind('\n', ReadBlockSize - 1);
            if (lf == std::string_view::npos)
                lf = text.find('\n', ReadBlockSize);
            if (lf != std::string_view::npos)
                blockEnd = lf + 1;
        }
        appendLines(gbkToUtf8Lenient(text.substr(0, blockEnd)), lines);
        text.remove_prefix(blockEnd);
    }
    return lines;
}

void BackupLog::forEachStoredLine(const std::function<void(std::string_view)>& line) const {
    LogDescriptor file(path_, O_RDONLY | O_CLOEXEC, "Cannot read");
    if (file.fd() < 0) {
        if (errno == ENOENT)
            return;
        fail("Cannot open", path_, errno);
    }
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0)
        fail("Cannot read", path_, errno);
    // As far as the file reached when it was opened, as readLines reads it. Each block is handed on up to its last
    // LF; the rest waits for the next block, and the buffer grows only for a line longer than itself.
    size_t left = static_cast<size_t>(std::max<off_t>(status.st_size, 0));
    std::vector<char> buffer(std::min(left, ReadBlockSize));
    size_t kept = 0; // bytes of an unfinished line at the start of the buffer
    while (left > 0) {
        if (kept == buffer.size())
            buffer.resize(std::min(buffer.size() * 2, kept + left));
        const size_t got = file.read(buffer.data() + kept, std::min(buffer.size() - kept, left));
        if (got == 0)
            break;
        left -= got;
        const std::string_view block(buffer.data(), kept + got);
        const size_t lf = left > 0 ? block.rfind('\n') : block.size() - 1;
        const size_t whole = lf == std::string_view::npos ? 0 : lf + 1;
        forEachLineIn(block.substr(0, whole), line);
        kept = block.size() - whole;
        std::memmove(buffer.data(), buffer.data() + whole, kept);
    }
    if (kept > 0)
        forEachLineIn(std::string_view(buffer.data(), kept), line);
    file.close();
}

void BackupLog::clear() const {
    // Emptied through the descriptor, once it is known to be a regular file: O_TRUNC would act before the check.
    LogDescriptor file(path_, O_WRONLY | O_CREAT | O_CLOEXEC, "Cannot empty");
    if (file.fd() < 0 || ::ftruncate(file.fd(), 0) != 0)
        fail("Cannot empty", path_, errno);
    file.close();
}

std::vector<std::string> splitLogLines(std::string_view text) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    appendLines(text, lines);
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

std::string startTimeInvalid(std::string_view dateTimeText, std::string_view startTime) {
    std::string line(dateTimeText);
    line.append(" 定时备份开始时间（").append(startTime).append("）无效，不会自动备份");
    return line;
}

} // namespace LogLine

} // namespace corvessa
