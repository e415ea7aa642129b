#pragma once

#include <sys/types.h>

#include <filesystem>

namespace corvessa {

/// What openRegularFile returns when something other than a regular file (a FIFO, a device, a socket, a
/// directory) stands at the path.
inline constexpr int NotRegularFile = -2;

/// Opens a file that must be a regular file, so that a FIFO or a device put at the path can never block the
/// program or be read or written as if it were the file: whatever is at the path is checked before it is opened,
/// the open itself does not wait (O_NONBLOCK), and the opened file is checked again, since the path may have
/// changed in between. `flags` and `mode` are those of open(2); O_CREAT makes a missing file. The descriptor
/// returned is in blocking mode again.
/// Returns the descriptor, NotRegularFile, or -1 with errno set by the failing call (ENOENT: nothing is there).
int openRegularFile(const std::filesystem::path& path, int flags, mode_t mode = 0);

} // namespace corvessa
