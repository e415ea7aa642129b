#include "core/LogIndex.h"

#include "core/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvessa {

namespace {

/// Bytes of the file's start and of the indexed end kept to tell a file that only grew from a rewritten one.
constexpr size_t HeadBytes = 1024;
constexpr size_t TailBytes = 1024;

/// Line starts the first mapping holds; it doubles from there.
constexpr size_t FirstStartCapacity = size_t{1} << 16;

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw IoError(std::string(what) + " the backup log " + path.string() + ": " + std::strerror(error));
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Takes a line's ending off its bytes: an LF, then a CR (a line's own bytes never hold either).
void dropEnding(std::string& line) {
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

/// The first `byte` in [from, end), or end.
const char* findOr(const char* from, const char* end, char byte) {
    const void* found = std::memchr(from, byte, static_cast<size_t>(end - from));
    return found ? static_cast<const char*>(found) : end;
}

} // namespace

LogIndex::LogIndex(std::filesystem::path path, size_t blockSize)
    : path_(std::move(path)), blockSize_(std::max<size_t>(blockSize, 1)) {}

LogIndex::~LogIndex() {
    closeFile();
    freeStarts();
}

void LogIndex::closeFile() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void LogIndex::freeStarts() {
    if (starts_)
        ::munmap(starts_, startCapacity_ * sizeof(uint64_t));
    starts_ = nullptr;
    startCount_ = 0;
    startCapacity_ = 0;
}

void LogIndex::pushStart(uint64_t offset) {
    if (startCount_ == startCapacity_) {
        const size_t capacity = startCapacity_ ? startCapacity_ * 2 : FirstStartCapacity;
        void* grown =
            starts_ ? ::mremap(starts_, startCapacity_ * sizeof(uint64_t), capacity * sizeof(uint64_t), MREMAP_MAYMOVE)
                    : ::mmap(nullptr, capacity * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (grown == MAP_FAILED)
            throw std::bad_alloc();
        starts_ = static_cast<uint64_t*>(grown);
        startCapacity_ = capacity;
    }
    starts_[startCount_++] = offset;
}

void LogIndex::release() {
    closeFile();
    freeStarts();
    held_ = false;
}

void LogIndex::reset() {
    closeFile();
    clearContent();
    held_ = false;
    device_ = 0;
    inode_ = 0;
    modified_ = {};
}

void LogIndex::clearContent() {
    freeStarts();
    end_ = 0;
    pendingCr_ = false;
    longestLine_ = 0;
    longestBytes_ = 0;
    head_.clear();
    tail_.clear();
}

uint64_t LogIndex::lineCount() const {
    if (startCount_ == 0)
        return 0;
    return startCount_ - 1 + (end_ > starts_[startCount_ - 1] ? 1 : 0);
}

uint64_t LogIndex::lineStart(uint64_t line) const {
    return line < startCount_ ? starts_[line] : end_;
}

size_t LogIndex::memoryUsed() const {
    return startCapacity_ * sizeof(uint64_t) + head_.capacity() + tail_.capacity();
}

LogIndex::Change LogIndex::update() {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        if (errno != ENOENT)
            fail("Cannot open", path_, errno);
        // A missing file reads as an empty one; the file the index was taken from is let go.
        if (held_ && fd_ < 0 && end_ == 0)
            return Change::None;
        const bool hadBytes = end_ > 0;
        reset();
        pushStart(0);
        held_ = true;
        return hadBytes ? Change::Replaced : Change::None;
    }
    const bool sameInode = status.st_dev == device_ && status.st_ino == inode_;
    int fd = fd_;
    if (fd < 0 || !sameInode) {
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("Cannot open", path_, errno);
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            ::close(fd);
            fail("Cannot read", path_, error);
        }
    } else if (::fstat(fd, &status) != 0) {
        fail("Cannot read", path_, errno);
    }
    const uint64_t size = static_cast<uint64_t>(std::max<off_t>(status.st_size, 0));
    if (held_ && fd == fd_ && size == end_ && sameTime(status.st_mtim, modified_))
        return Change::None;

    // What was indexed still stands when nothing was, or when it is the same file, no shorter, still beginning and
    // ending (at the old end) with the same bytes. A file emptied and written again past the old end fails the last.
    bool stands = end_ == 0;
    try {
        stands = stands || (status.st_dev == device_ && status.st_ino == inode_ && stillBeginsWithIndexed(fd, size));
    } catch (...) {
        if (fd != fd_)
            ::close(fd);
        throw;
    }
    if (fd != fd_) {
        closeFile();
        fd_ = fd;
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    modified_ = status.st_mtim;

    const uint64_t before = end_;
    if (!(stands && held_)) {
        clearContent();
        pushStart(0);
        held_ = true;
    }
    readFrom(size);
    if (!stands)
        return Change::Replaced;
    return end_ > before ? Change::Grown : Change::None;
}

bool LogIndex::stillBeginsWithIndexed(int fd, uint64_t size) const {
    if (size < end_)
        return false;
    std::string bytes(std::max(head_.size(), tail_.size()), '\0');
    if (readAt(fd, bytes.data(), head_.size(), 0) != head_.size() || bytes.compare(0, head_.size(), head_) != 0)
        return false;
    return readAt(fd, bytes.data(), tail_.size(), end_ - tail_.size()) == tail_.size() &&
           bytes.compare(0, tail_.size(), tail_) == 0;
}

size_t LogIndex::readAt(int fd, char* buffer, size_t size, uint64_t offset) const {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::pread(fd, buffer + filled, size - filled, static_cast<off_t>(offset + filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Cannot read", path_, errno);
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return filled;
}

void LogIndex::readFrom(uint64_t size) {
    if (end_ >= size)
        return;
    const size_t blockSize = static_cast<size_t>(std::min<uint64_t>(blockSize_, size - end_));
    auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    while (end_ < size) {
        const size_t got =
            readAt(fd_, block.get(), static_cast<size_t>(std::min<uint64_t>(blockSize, size - end_)), end_);
        if (got == 0)
            break; // the file was cut short meanwhile; the next update sees it
        scan(block.get(), got);
    }
}

void LogIndex::scan(const char* data, size_t size) {
    const char* p = data;
    const char* end = data + size;
    if (pendingCr_ && p != end) {
        pendingCr_ = false;
        if (*p == '\n') { // the LF of a CR LF that the previous block ended inside
            ++starts_[startCount_ - 1];
            ++p;
        }
    }
    // The next CR and the next LF at or after p (or end), each searched again only once passed.
    const char* cr = nullptr;
    const char* lf = nullptr;
    while (p != end) {
        if (!cr || cr < p)
            cr = findOr(p, end, '\r');
        if (!lf || lf < p)
            lf = findOr(p, end, '\n');
        const char* lineEnd = std::min(cr, lf);
        if (lineEnd == end)
            break; // a line not ended yet
        const char* next = lineEnd + 1;
        if (*lineEnd == '\r') {
            if (next == end)
                pendingCr_ = true;
            else if (*next == '\n')
                ++next;
        }
        const uint64_t start = end_ + static_cast<uint64_t>(next - data);
        const uint64_t bytes = start - starts_[startCount_ - 1];
        if (bytes > longestBytes_) {
            longestBytes_ = bytes;
            longestLine_ = startCount_ - 1;
        }
        pushStart(start);
        p = next;
    }

    if (head_.size() < HeadBytes)
        head_.append(data, std::min(size, HeadBytes - head_.size()));
    if (size >= TailBytes) {
        tail_.assign(end - TailBytes, TailBytes);
    } else {
        tail_.append(data, size);
        if (tail_.size() > TailBytes)
            tail_.erase(0, tail_.size() - TailBytes);
    }
    end_ += size;
    const uint64_t last = startCount_ - 1;
    if (end_ - starts_[last] > longestBytes_) {
        longestBytes_ = end_ - starts_[last];
        longestLine_ = last;
    }
}

std::vector<std::string> LogIndex::readLines(uint64_t first, uint64_t count, size_t maxBytes) const {
    std::vector<std::string> lines;
    const uint64_t total = lineCount();
    if (first >= total)
        return lines;
    count = std::min(count, total - first);
    lines.reserve(static_cast<size_t>(count));
    const uint64_t from = lineStart(first);
    const uint64_t to = lineStart(first + count);

    // Lines of ordinary length in one read; the lines of a range larger than a block each read only as far as shown.
    const bool together = to - from <= blockSize_;
    std::string bytes;
    size_t got = 0;
    if (together) {
        bytes.resize(static_cast<size_t>(to - from));
        got = readAt(fd_, bytes.data(), bytes.size(), from);
    }
    for (uint64_t line = first; line < first + count; ++line) {
        const uint64_t start = lineStart(line);
        const uint64_t length = lineStart(line + 1) - start;
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(length, uint64_t{maxBytes} + 2));
        std::string text;
        if (together) {
            const size_t at = static_cast<size_t>(start - from);
            text.assign(bytes, std::min(at, got), std::min(wanted, got - std::min(at, got)));
        } else {
            text.resize(wanted);
            text.resize(readAt(fd_, text.data(), wanted, start));
        }
        if (text.size() == length)
            dropEnding(text);
        if (text.size() > maxBytes)
            text.resize(maxBytes);
        lines.push_back(std::move(text));
    }
    return lines;
}

} // namespace corvessa
