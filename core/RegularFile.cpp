#include "core/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvessa {

int openRegularFile(const std::filesystem::path& path, int flags, mode_t mode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return NotRegularFile;
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        // A FIFO without a reader refuses a non-blocking writer with ENXIO; a directory refuses writers with EISDIR.
        return errno == ENXIO || errno == EISDIR ? NotRegularFile : -1;
    }
    int result = fd;
    if (::fstat(fd, &info) != 0)
        result = -1;
    else if (!S_ISREG(info.st_mode))
        result = NotRegularFile;
    else if (const int status = ::fcntl(fd, F_GETFL); status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        result = -1;
    if (result != fd) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return result;
}

} // namespace corvessa
