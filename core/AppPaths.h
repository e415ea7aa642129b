#pragma once

#include <filesystem>

namespace corvessa {

/// The directory of the running executable. The settings file and the backup log live there and nowhere else,
/// so a copy of the program in another folder keeps its own files.
std::filesystem::path executableDirectory();

/// The full path of the running executable.
std::filesystem::path executablePath();

} // namespace corvessa
