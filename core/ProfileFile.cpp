#include "core/ProfileFile.h"

#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/Gbk.h"
#include "core/RegularFile.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvessa {

namespace {

/// Blanks around names and values: space, TAB, VT, FF, and the Ctrl-Z that old editors leave at the end of a file.
/// No GBK trail byte is one of them.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Length of the GBK character at `pos`: 2 for a lead byte followed by a valid trail byte, else 1. The syntax bytes
/// of the format (blanks, line breaks, ";", "=", quotes) lie below the trail range; only "]" and letters can be the
/// second half of a double-byte character.
std::size_t gbkCharLength(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x81 || lead == 0xFF || pos + 1 >= text.size())
        return 1;
    const auto trail = static_cast<unsigned char>(text[pos + 1]);
    return trail >= 0x40 && trail != 0x7F && trail != 0xFF ? 2 : 1;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool asciiFoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size();) {
        const std::size_t length = gbkCharLength(a, i);
        if (length != gbkCharLength(b, i))
            return false;
        if (length == 2 ? a.substr(i, 2) != b.substr(i, 2) : asciiLower(a[i]) != asciiLower(b[i]))
            return false;
        i += length;
    }
    return true;
}

/// Compares two GBK names without regard to case: ASCII letters directly, others (Greek, Cyrillic, fullwidth
/// Latin) through Unicode case folding.
bool namesEqual(std::string_view a, std::string_view b) {
    if (asciiFoldEqual(a, b))
        return true;
    if (isAscii(a) || isAscii(b))
        return false;
    return QString::fromStdString(gbkToUtf8Lenient(a))
               .compare(QString::fromStdString(gbkToUtf8Lenient(b)), Qt::CaseInsensitive) == 0;
}

/// One line of the content: [begin, end) is its text, `next` where the following line starts. CR LF, a lone CR and
/// a lone LF each end a line; for a last line without a line break `next` equals `end`.
struct Line {
    std::size_t begin;
    std::size_t end;
    std::size_t next;
};

Line lineAt(std::string_view content, std::size_t begin) {
    std::size_t end = begin;
    while (end < content.size() && content[end] != '\r' && content[end] != '\n')
        ++end;
    std::size_t next = end;
    if (next < content.size() && content[next++] == '\r' && next < content.size() && content[next] == '\n')
        ++next;
    return {begin, end, next};
}

/// The line break the file uses, for the lines a write adds: that of its first line, CR LF when it has none.
std::string_view lineBreakOf(std::string_view content) {
    const std::size_t at = content.find_first_of("\r\n");
    if (at == std::string_view::npos)
        return "\r\n";
    if (content[at] == '\n')
        return "\n";
    return at + 1 < content.size() && content[at + 1] == '\n' ? "\r\n" : "\r";
}

enum class LineKind { Other, Section, Key };

/// What a line holds. Blank lines, comments and a "[" without "]" are Other; a key line without "=" is a key with
/// an empty value.
struct Entry {
    LineKind kind = LineKind::Other;
    std::string_view name;
    std::string_view value;
};

/// A name or value as the file holds it: a NUL byte ends it (no GBK trail byte is NUL), blanks around it are not
/// part of it.
std::string_view field(std::string_view text) {
    return trim(text.substr(0, text.find('\0')));
}

Entry classify(std::string_view line) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == ';')
        return {};
    if (text.front() == '[') {
        text.remove_prefix(1);
        std::size_t close = std::string_view::npos;
        for (std::size_t i = 0; i < text.size(); i += gbkCharLength(text, i))
            if (text[i] == ']')
                close = i;
        if (close == std::string_view::npos)
            return {};
        return {LineKind::Section, field(text.substr(0, close)), {}};
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return {LineKind::Key, field(text), {}};
    return {LineKind::Key, field(text.substr(0, equals)), field(text.substr(equals + 1))};
}

/// Where a key stands in the content, or where it would go. Only the first section of the name counts: a later
/// section of the same name is neither read nor written.
struct Location {
    std::optional<Line> keyLine;    ///< the first matching key line
    Entry key;                      ///< what that line holds
    std::optional<Line> sectionEnd; ///< the last key line, or the header, of the section
};

Location locate(std::string_view content, std::string_view section, std::string_view key) {
    Location found;
    bool inSection = false;
    for (std::size_t pos = 0; pos < content.size();) {
        const Line line = lineAt(content, pos);
        pos = line.next;
        const Entry entry = classify(content.substr(line.begin, line.end - line.begin));
        if (entry.kind == LineKind::Section) {
            if (inSection)
                return found;
            inSection = !found.sectionEnd && namesEqual(entry.name, section);
            if (inSection)
                found.sectionEnd = line;
        } else if (entry.kind == LineKind::Key && inSection) {
            if (namesEqual(entry.name, key)) {
                found.keyLine = line;
                found.key = entry;
                return found;
            }
            found.sectionEnd = line;
        }
    }
    return found;
}

/// A name to look up, in GBK; none when GBK cannot hold it (then no file can contain it).
std::optional<std::string> lookupName(std::string_view utf8) {
    utf8 = trim(utf8);
    if (isAscii(utf8))
        return std::string(utf8);
    try {
        return utf8ToGbk(utf8);
    } catch (const ConvertError&) {
        return std::nullopt;
    }
}

/// A value without the matching quotes around it, if any.
std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

/// A stored value as read: without matching quotes, cut at `maxBytes` on a character boundary, in UTF-8.
std::string valueText(std::string_view raw, std::size_t maxBytes) {
    raw = unquoted(raw);
    if (raw.size() > maxBytes) {
        std::size_t cut = 0;
        while (cut + gbkCharLength(raw, cut) <= maxBytes)
            cut += gbkCharLength(raw, cut);
        raw = raw.substr(0, cut);
    }
    return isAscii(raw) ? std::string(raw) : gbkToUtf8Lenient(raw);
}

/// A text to write, in GBK; refused when GBK cannot hold it or it would not stay within one line.
std::string lineText(std::string_view utf8) {
    if (utf8.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw ConvertError("The text \"" + std::string(utf8) +
                           "\" cannot be stored in the settings file: it holds a line break or a NUL character");
    return isAscii(utf8) ? std::string(utf8) : utf8ToGbk(utf8);
}

/// The settings file as read: its bytes, its status and the descriptor they were read through.
struct Existing {
    FileDescriptor fd;
    struct stat info {};
    std::string content;
};

/// Reads the whole file; none when it does not exist. Throws IoError(`failure`) when it exists but cannot be read,
/// with the reason added when it is not a regular file.
std::optional<Existing> readExisting(const std::filesystem::path& path, const std::string& failure) {
    std::optional<Existing> file(std::in_place);
    file->fd = openRegularFile(path, O_RDONLY | O_CLOEXEC);
    if (file->fd.get() == NotRegularFile)
        throw IoError(failure + ": it is not a regular file");
    if (file->fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw IoError(failure);
    }
    if (::fstat(file->fd.get(), &file->info) != 0)
        throw IoError(failure);
    file->content.reserve(static_cast<std::size_t>(file->info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file->fd.get(), buffer, sizeof buffer);
        if (got == 0)
            return file;
        if (got < 0 && errno != EINTR)
            throw IoError(failure);
        if (got > 0)
            file->content.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

std::optional<std::string> profileValue(std::string_view content, std::string_view section, std::string_view key,
                                        std::size_t maxBytes) {
    const auto sectionName = lookupName(section);
    const auto keyName = lookupName(key);
    if (!sectionName || !keyName)
        return std::nullopt;
    const Location at = locate(content, *sectionName, *keyName);
    if (!at.keyLine)
        return std::nullopt;
    return valueText(at.key.value, maxBytes);
}

std::string profileWithValue(std::string_view content, std::string_view section, std::string_view key,
                             std::string_view value) {
    const std::string sectionName = lineText(trim(section));
    if (sectionName.empty())
        throw ConvertError("A section of the settings file needs a name");
    const std::string keyName = lineText(trim(key));
    if (keyName.empty() || keyName.front() == ';' || keyName.front() == '[' || keyName.find('=') != std::string::npos)
        throw ConvertError("The text \"" + std::string(key) + "\" cannot be a key name in the settings file");
    const std::string valueBytes = lineText(value);

    const Location at = locate(content, sectionName, keyName);
    // A key that already reads as the value stays as it is, byte for byte.
    if (at.keyLine && unquoted(at.key.value) == unquoted(trim(valueBytes)))
        return std::string(content);

    const std::string_view lineBreak = lineBreakOf(content);
    std::string out;
    out.reserve(content.size() + sectionName.size() + keyName.size() + valueBytes.size() + 8);
    auto appendKeyText = [&](std::string_view name) { out.append(name).append("=").append(valueBytes); };
    if (at.keyLine) {
        // Only the line's text is replaced; its line break, if any, stays.
        out.append(content.substr(0, at.keyLine->begin));
        appendKeyText(at.key.name);
        out.append(content.substr(at.keyLine->end));
    } else if (at.sectionEnd) {
        out.append(content.substr(0, at.sectionEnd->next));
        if (at.sectionEnd->next == at.sectionEnd->end)
            out.append(lineBreak);
        appendKeyText(keyName);
        out.append(lineBreak).append(content.substr(at.sectionEnd->next));
    } else {
        out.append(content);
        if (!content.empty() && content.back() != '\n' && content.back() != '\r')
            out.append(lineBreak);
        out.append("[").append(sectionName).append("]").append(lineBreak);
        appendKeyText(keyName);
        out.append(lineBreak);
    }
    return out;
}

ProfileFile::ProfileFile(std::filesystem::path path) : path_(std::move(path)) {}

std::string ProfileFile::readContent() const {
    std::optional<Existing> file = readExisting(path_, "Unable to read " + path_.string());
    return file ? std::move(file->content) : std::string();
}

std::string ProfileFile::readString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
    auto value = profileValue(readContent(), section, key);
    return value ? std::move(*value) : std::string(defaultValue);
}

std::int32_t ProfileFile::readInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const {
    return parseProfileInteger(readString(section, key), defaultValue);
}

void ProfileFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string failure = "Unable to write to " + path_.string();
    // A link to the settings file stays a link: the file it points at is replaced.
    std::filesystem::path target = path_;
    std::error_code error;
    if (std::filesystem::is_symlink(path_, error))
        if (auto real = std::filesystem::canonical(path_, error); !error)
            target = std::move(real);
    const std::optional<Existing> old = readExisting(target, failure);
    std::string bytes =
        profileWithValue(old ? std::string_view(old->content) : std::string_view(), section, key, value);
    if (old && bytes == old->content) {
        // Nothing to write; only a mode that lets others in is narrowed, on the file that was read.
        const mode_t mode = old->info.st_mode & 07777;
        if ((mode & ~mode_t{0600}) != 0 && ::fchmod(old->fd.get(), mode & 0600) != 0)
            throw IoError(failure);
        return;
    }
    // A file made read-only stays as it is, though replacing it would only need a writable directory.
    if (old && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw IoError(failure);
    replaceFileAtomically(target, bytes, 0600, old ? &old->info : nullptr, failure);
}

void ProfileFile::writeInteger(std::string_view section, std::string_view key, std::int32_t value) {
    writeString(section, key, std::to_string(value));
}

std::int32_t parseProfileInteger(std::string_view text, std::int32_t fallback) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty())
        return fallback;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        int digit = 99;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit >= base)
            return fallback;
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (magnitude > UINT32_MAX)
            return fallback;
    }
    if (base == 16) {
        // Hexadecimal is the 32 bits as written, so 0xFFFFFFFF is -1; the sign negates them.
        const auto bits = static_cast<std::uint32_t>(magnitude);
        return static_cast<std::int32_t>(negative ? 0u - bits : bits);
    }
    if (magnitude > (negative ? std::uint64_t{1} << 31 : INT32_MAX))
        return fallback;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude));
}

} // namespace corvessa
