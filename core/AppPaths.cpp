#include "core/AppPaths.h"

#include "core/Errors.h"

#include <system_error>

namespace corvessa {

std::filesystem::path executablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw IoError("Cannot find the path of the running program: " + ec.message());
    return path;
}

std::filesystem::path executableDirectory() {
    return executablePath().parent_path();
}

} // namespace corvessa
