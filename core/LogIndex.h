#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvessa {

/// Where each line of the backup log starts: what a view needs to show a log of any length without holding its
/// text. Built in one pass over the file's bytes and extended when the file only grew. Lines are split as
/// BackupLog::readLines splits them: CR LF, a lone CR and a lone LF each end one line, a last line without an ending
/// still counts, an empty file has no lines. The file stays open while the index is held, so the offsets always
/// belong to the file they were taken from, even when another one has taken its name meanwhile.
class LogIndex {
public:
    /// Bytes read at a time while indexing.
    static constexpr size_t DefaultBlockSize = size_t{1} << 20;

    /// What update() found, compared with what the index held before (or held when it was released).
    enum class Change {
        None,     ///< the file is as it was
        Grown,    ///< bytes were added at the end: the earlier lines stand, the last one may have grown
        Replaced, ///< another file, or one that shrank or was rewritten: the lines were read anew
    };

    explicit LogIndex(std::filesystem::path path, size_t blockSize = DefaultBlockSize);
    ~LogIndex();
    LogIndex(const LogIndex&) = delete;
    LogIndex& operator=(const LogIndex&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// Brings the index up to date with the file: nothing when it is unchanged, the new lines only when it grew,
    /// all lines from the start when it is another file (other inode), shorter, or no longer begins and ends with the
    /// bytes indexed before. Only the bytes the file held when the update began are indexed; a missing file counts as
    /// an empty one. Throws IoError when the file cannot be opened or read; the index then holds the lines read so
    /// far, and the next update goes on from there.
    Change update();

    /// Frees the index and closes the file, keeping only a few bytes of its start and end: the next update reads the
    /// file from its start again and reports Grown or None when it still begins with what was indexed.
    void release();

    /// Forgets everything, as if the file had never been indexed.
    void reset();

    /// Whether the index is held (updated and not released since).
    bool held() const { return held_; }

    uint64_t lineCount() const;
    /// Offset of the first byte of a line; lineStart(lineCount()) is the end of the indexed bytes.
    uint64_t lineStart(uint64_t line) const;
    /// The line with the most bytes, its ending included.
    uint64_t longestLine() const { return longestLine_; }

    /// The bytes of `count` lines from `first`, without their endings, each cut after `maxBytes` bytes. Read from the
    /// indexed file; a line the file no longer holds in full comes back short. Throws IoError when reading fails.
    std::vector<std::string> readLines(uint64_t first, uint64_t count, size_t maxBytes) const;

    /// Memory the index takes, in bytes.
    size_t memoryUsed() const;

private:
    void scan(const char* data, size_t size);
    void pushStart(uint64_t offset);
    void freeStarts();
    void clearContent();
    void closeFile();
    bool stillBeginsWithIndexed(int fd, uint64_t size) const;
    void readFrom(uint64_t size);
    size_t readAt(int fd, char* buffer, size_t size, uint64_t offset) const;

    std::filesystem::path path_;
    size_t blockSize_;
    int fd_ = -1;
    bool held_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    timespec modified_{};

    // Line starts in an anonymous mapping of their own: grown without copying, and given back whole when freed.
    uint64_t* starts_ = nullptr;
    size_t startCount_ = 0;
    size_t startCapacity_ = 0;

    uint64_t end_ = 0;       ///< bytes indexed
    bool pendingCr_ = false; ///< the last indexed byte is a CR, whose LF may come next
    uint64_t longestLine_ = 0;
    uint64_t longestBytes_ = 0;
    std::string head_; ///< the first bytes indexed
    std::string tail_; ///< the last bytes indexed
};

} // namespace corvessa
