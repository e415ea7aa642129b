#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace corvessa {

/// Owns a file descriptor and closes it when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept { return *this = other.release(); }
    /// Closes the descriptor held and takes `fd`.
    FileDescriptor& operator=(int fd);

    int get() const { return fd_; }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

/// Replaces the file at `target` by `bytes` so that a crash, a kill or a full disk never leaves it torn: the bytes
/// go to a file in the same directory, which is fsynced and renamed over the target, then the directory is fsynced.
/// The file is made with O_TMPFILE where the file system allows, so it has a name only once it is complete;
/// elsewhere it is made under the temporary name. Either way the temporary name is fixed (".<name>.tmp"), so a
/// writer killed midway leaves at most that one file, which the next write replaces.
/// The file gets `mode`, and the owner of `existing` (the file it replaces) when given.
/// Throws IoError with the text `failure` when any step is refused; no temporary file is left behind then.
void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                           const struct stat* existing, const std::string& failure);

} // namespace corvessa
