#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

/// A settings file in the Windows profile (INI) format, GBK on disk, lines ended by CR LF.
///
/// Reads behave as the Windows profile functions do for files people edit by hand: section and key names match
/// case-insensitively, blanks around names and values are ignored, a value in matching quotes reads without them,
/// lines starting with ";" are comments, and a value read is cut at 2047 bytes. A missing file reads as empty.
///
/// Each write goes straight to disk and replaces the file atomically (temporary file in the same directory,
/// flushed, fsynced, renamed), so a crash or a full disk never leaves a torn file. A write replaces the first
/// matching key in place, appends a missing key to its section, creates a missing section at the end, and keeps
/// every other line byte for byte. A newly created file gets mode 0600: it holds a password.
class ProfileFile {
public:
    explicit ProfileFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    /// The whole file as it lies on disk (GBK bytes), empty when it does not exist; for several reads from one
    /// consistent state through profileValue. Throws IoError when the file exists but cannot be read.
    std::string readContent() const;

    /// The value of the key as UTF-8, or `defaultValue` when the file, the section or the key is missing.
    /// Throws IoError when the file exists but cannot be read.
    std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue = {}) const;

    /// The value of the key read as an integer by parseProfileInteger, or `defaultValue` when the key is missing.
    std::int32_t readInteger(std::string_view section, std::string_view key, std::int32_t defaultValue = 0) const;

    /// Writes one key. Throws IoError "Unable to write to <path>" when the write is refused (a read-only file or
    /// directory, a full disk: the old file stays whole and no temporary file is left), and ConvertError when a text
    /// holds a character GBK cannot represent or cannot stand in one line (see profileWithValue); nothing is written
    /// then.
    void writeString(std::string_view section, std::string_view key, std::string_view value);

    /// Writes one key as its decimal text.
    void writeInteger(std::string_view section, std::string_view key, std::int32_t value);

private:
    std::filesystem::path path_;
};

/// The value of a key in settings-file content held in memory (GBK bytes), as UTF-8, with the read rules of
/// ProfileFile: names are compared without regard to case and blanks around them, a value in matching quotes loses
/// them, the value is cut at 2047 bytes (never inside a double-byte character) and bytes that are not valid GBK read
/// as U+FFFD. A key line without "=" reads as empty. Sections of the same name count as one, in file order; the
/// first matching key wins. Empty when the key is missing.
std::optional<std::string> profileValue(std::string_view content, std::string_view section, std::string_view key);

/// The content with one key set to `value` (names and value UTF-8), by the write rules of ProfileFile: the first
/// matching key line is replaced in place by "key=value" (the key keeping the spelling it has in the file), a missing
/// key goes after the last key line of the first matching section, a missing section is added at the end; every new
/// line ends in CR LF and all other bytes stay as they were. Throws ConvertError when a text holds a character GBK
/// cannot represent, or cannot stand in one line of the file (a line break or NUL anywhere, a blank name, "=" in a
/// key name, a key name starting with ";" or "[").
std::string profileWithValue(std::string_view content, std::string_view section, std::string_view key,
                             std::string_view value);

/// Reads a stored integer as the profile functions do: text longer than two characters starting with "0x" or "0X"
/// is hexadecimal; otherwise leading blanks and one sign are allowed and a "$" prefix means hexadecimal.
/// Text that does not parse completely, or whose value does not fit in 32 bits, gives `fallback`.
std::int32_t parseProfileInteger(std::string_view text, std::int32_t fallback = 0);

} // namespace corvessa
