/*
 * Replaces a file in a crash-safe way by writing the new bytes to a separate file in the same
 * directory and then renaming it over the target. The directory is opened once and every later
 * step is done relative to it. Where O_TMPFILE works, the data goes to an unnamed file that is
 * linked under the temporary name only once it is written and fsynced. Otherwise the temporary
 * name is created directly. TempName's destructor removes that name if any step throws.
 */
#include "core/AtomicFile.h"

#include "core/Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvessa {

namespace {

// Keeps going after EINTR and after partial writes until every byte is written.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno != EINTR)
            return false;
        if (put > 0)
            bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

/// The temporary name of a write under way; removed again unless the write renamed it over the file.
struct TempName {
    int dirFd;
    std::string name;
    bool exists = false;
    // exists is true only while the temporary name is on disk and has not yet been renamed, so the
    // destructor never touches the target.
    ~TempName() {
        if (exists)
            ::unlinkat(dirFd, name.c_str(), 0);
    }
};

} // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    return *this;
}

void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                           const struct stat* existing, const std::string& failure) {
    // A bare file name is taken to be in the current directory.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string name = target.filename().string();
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An empty file name, as in a path ending in "/", is refused before anything is created.
    if (dirFd.get() < 0 || name.empty())
        throw IoError(failure);
    TempName temp{dirFd.get(), "." + name + ".tmp"};

    FileDescriptor file(::openat(dirFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool anonymous = file.get() >= 0;
    if (!anonymous) {
        ::unlinkat(dirFd.get(), temp.name.c_str(), 0);
        file = ::openat(dirFd.get(), temp.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (file.get() < 0)
            throw IoError(failure);
        temp.exists = true;
    }
    if (existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()))
        (void)!::fchown(file.get(), existing->st_uid, existing->st_gid);
    if (::fchmod(file.get(), mode) != 0 || !writeAll(file.get(), bytes) || ::fsync(file.get()) != 0)
        throw IoError(failure);
    if (anonymous) {
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        auto link = [&] {
            // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the unnamed file a name in the
            // directory.
            return ::linkat(AT_FDCWD, self.c_str(), dirFd.get(), temp.name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        };
        // If the name is already taken by a stale file, that file is removed and the link is tried
        // once more.
        if (!link() && !(errno == EEXIST && ::unlinkat(dirFd.get(), temp.name.c_str(), 0) == 0 && link()))
            throw IoError(failure);
        temp.exists = true;
    }
    // release() lets this check close's result, so a late write error shows up here and the
    // FileDescriptor destructor does not close the descriptor a second time.
    if (::close(file.release()) != 0 || ::renameat(dirFd.get(), temp.name.c_str(), dirFd.get(), name.c_str()) != 0)
        throw IoError(failure);
    // Once renamed, the temporary name no longer exists, so the destructor must not unlink it.
    temp.exists = false;
    // Makes the rename durable. If this fails it still throws, even though the target already
    // holds the new bytes.
    if (::fsync(dirFd.get()) != 0)
        throw IoError(failure);
}

} // namespace corvessa
