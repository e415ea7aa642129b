#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

/// A settings file in the Windows profile (INI) format, GBK on disk.
///
/// Reads give the answers the Windows profile functions give for the same bytes, since the file is edited by hand,
/// copied from Windows machines and written by other tools: section and key names match case-insensitively, blanks
/// around names and values are ignored, a value in matching quotes reads without them, lines starting with ";" are
/// comments, and a value read is cut at ProfileValueLimit bytes unless the caller asks for all of it (see
/// profileValue for the rest). A missing file reads as empty; anything but a regular file at the path is refused
/// at once, without waiting on it.
///
/// A write that changes nothing leaves the file's bytes and time alone. Any other write goes straight to disk and
/// replaces the file atomically (temporary file in the same directory, flushed, fsynced, renamed), so a crash or a
/// full disk never leaves a torn file; it changes one line and keeps every other byte (see profileWithValue).
/// Every write leaves the file with mode 0600, whatever mode it had: it holds a password.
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

    /// Writes one key. When the key already reads as the value, the file stays untouched, except that a mode wider
    /// than 0600 is narrowed in place. Throws IoError "Unable to write to <path>" when the write is refused (a
    /// read-only file or directory, a full disk: the old file stays whole and no temporary file is left; with
    /// ": it is not a regular file" added when that is the reason), and ConvertError when a text holds a character
    /// GBK cannot represent or cannot stand in one line (see profileWithValue); nothing is written then.
    void writeString(std::string_view section, std::string_view key, std::string_view value);

    /// Writes one key as its decimal text.
    void writeInteger(std::string_view section, std::string_view key, std::int32_t value);

private:
    std::filesystem::path path_;
};

/// Longest value a read returns by default, in bytes of the file's GBK text, as the profile functions return it.
inline constexpr std::size_t ProfileValueLimit = 2047;

/// The value of a key in settings-file content held in memory (GBK bytes), as UTF-8, with the read rules of
/// ProfileFile. CR LF, a lone CR and a lone LF each end a line. Blanks are space, TAB, VT, FF and Ctrl-Z (0x1A);
/// a NUL byte ends the name or value it stands in. Names are compared without regard to case and blanks around
/// them; a value in matching quotes loses them; the value is cut at `maxBytes` (never inside a double-byte
/// character; std::string::npos for the whole value); bytes that are not valid GBK read as U+FFFD. A key line without
/// "=" reads as empty; a line starting with "[" without a "]" after it is neither a section nor a key. Only the first
/// section of a name counts; in it, the first matching key wins. Empty when the key is missing.
std::optional<std::string> profileValue(std::string_view content, std::string_view section, std::string_view key,
                                        std::size_t maxBytes = ProfileValueLimit);

/// The content with one key set to `value` (names and value UTF-8), by the write rules of ProfileFile. When the key
/// already reads as `value`, the content is returned as it is. Otherwise the text of the first matching key line is
/// replaced by "key=value" (the key keeping the spelling it has in the file, the line keeping its line break), a
/// missing key goes after the last key line of the first section of the name, a missing section is added at the end;
/// a new line ends like the file's first line (CR LF in a new file) and all other bytes stay as they were. Throws
/// ConvertError when a text holds a character GBK cannot represent, or cannot stand in one line of the file (a line
/// break or NUL anywhere, a blank name, "=" in a key name, a key name starting with ";" or "[").
std::string profileWithValue(std::string_view content, std::string_view section, std::string_view key,
                             std::string_view value);

/// Reads a stored integer as the profile functions do: after leading spaces (the space character only) an optional
/// sign, then decimal digits, or hexadecimal digits after "0x", "0X" or "$". Hexadecimal is taken as 32 bits, so
/// "0xFFFFFFFF" is -1 and "0x80000000" is -2147483648. Text that does not parse completely, a hexadecimal value
/// beyond 32 bits and a decimal value beyond the 32-bit range give `fallback`.
std::int32_t parseProfileInteger(std::string_view text, std::int32_t fallback = 0);

} // namespace corvessa
