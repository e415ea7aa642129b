#include "core/ProfileFile.h"

#include "core/AtomicFile.h"
#include "core/Errors.h"
#include "core/Gbk.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvessa {

namespace {

/// Longest value a read returns, in bytes of the file's GBK text.
constexpr std::size_t MaxValueBytes = 2047;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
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

enum class LineKind { Other, Section, Key };

/// What a line holds. Blank lines and comments are Other; a key line without "=" is a key with an empty value.
struct Entry {
    LineKind kind = LineKind::Other;
    std::string_view name;
    std::string_view value;
};

Entry classify(std::string_view line) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == ';')
        return {};
    if (text.front() == '[') {
        text.remove_prefix(1);
        std::size_t close = text.size();
        for (std::size_t i = 0; i < text.size(); i += gbkCharLength(text, i))
            if (text[i] == ']')
                close = i;
        return {LineKind::Section, trim(text.substr(0, close)), {}};
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return {LineKind::Key, text, {}};
    return {LineKind::Key, trim(text.substr(0, equals)), trim(text.substr(equals + 1))};
}

/// Where a key stands in the content, or where it would go.
struct Location {
    std::optional<Line> keyLine;    ///< the first matching key line
    Entry key;                      ///< what that line holds
    std::optional<Line> sectionEnd; ///< the last key line, or the header, of the first matching section
};

Location locate(std::string_view content, std::string_view section, std::string_view key) {
    Location found;
    bool inSection = false;
    bool inFirstSection = false;
    for (std::size_t pos = 0; pos < content.size();) {
        const Line line = lineAt(content, pos);
        pos = line.next;
        const Entry entry = classify(content.substr(line.begin, line.end - line.begin));
        if (entry.kind == LineKind::Section) {
            inSection = namesEqual(entry.name, section);
            inFirstSection = inSection && !found.sectionEnd;
            if (inFirstSection)
                found.sectionEnd = line;
        } else if (entry.kind == LineKind::Key && inSection) {
            if (namesEqual(entry.name, key)) {
                found.keyLine = line;
                found.key = entry;
                return found;
            }
            if (inFirstSection)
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

/// A stored value as read: without matching quotes, cut at MaxValueBytes on a character boundary, in UTF-8.
std::string valueText(std::string_view raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
        raw = raw.substr(1, raw.size() - 2);
    if (raw.size() > MaxValueBytes) {
        std::size_t cut = 0;
        while (cut + gbkCharLength(raw, cut) <= MaxValueBytes)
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

/// Reads the whole file; none when it does not exist. Throws IoError(`failure`) when it exists but cannot be read.
std::optional<std::string> readExisting(const std::filesystem::path& path, const std::string& failure,
                                        struct stat* info) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw IoError(failure);
    }
    if (::fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode))
        throw IoError(failure);
    std::string content;
    content.reserve(static_cast<std::size_t>(info->st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0)
            return content;
        if (got < 0 && errno != EINTR)
            throw IoError(failure);
        if (got > 0)
            content.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

std::optional<std::string> profileValue(std::string_view content, std::string_view section, std::string_view key) {
    const auto sectionName = lookupName(section);
    const auto keyName = lookupName(key);
    if (!sectionName || !keyName)
        return std::nullopt;
    const Location at = locate(content, *sectionName, *keyName);
    if (!at.keyLine)
        return std::nullopt;
    return valueText(at.key.value);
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
    std::string out;
    out.reserve(content.size() + sectionName.size() + keyName.size() + valueBytes.size() + 8);
    auto appendKeyLine = [&](std::string_view name) { out.append(name).append("=").append(valueBytes).append("\r\n"); };
    if (at.keyLine) {
        out.append(content.substr(0, at.keyLine->begin));
        appendKeyLine(at.key.name);
        out.append(content.substr(at.keyLine->next));
    } else if (at.sectionEnd) {
        out.append(content.substr(0, at.sectionEnd->next));
        if (at.sectionEnd->next == at.sectionEnd->end)
            out.append("\r\n");
        appendKeyLine(keyName);
        out.append(content.substr(at.sectionEnd->next));
    } else {
        out.append(content);
        if (!content.empty() && content.back() != '\n' && content.back() != '\r')
            out.append("\r\n");
        out.append("[").append(sectionName).append("]\r\n");
        appendKeyLine(keyName);
    }
    return out;
}

ProfileFile::ProfileFile(std::filesystem::path path) : path_(std::move(path)) {}

std::string ProfileFile::readContent() const {
    struct stat info {};
    return readExisting(path_, "Unable to read " + path_.string(), &info).value_or(std::string());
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
    struct stat info {};
    const std::optional<std::string> old = readExisting(target, failure, &info);
    // A file made read-only stays as it is, though replacing it would only need a writable directory.
    if (old && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        throw IoError(failure);
    replaceFileAtomically(target, profileWithValue(old.value_or(std::string()), section, key, value), 0600,
                          old ? &info : nullptr, failure);
}

void ProfileFile::writeInteger(std::string_view section, std::string_view key, std::int32_t value) {
    writeString(section, key, std::to_string(value));
}

std::int32_t parseProfileInteger(std::string_view text, std::int32_t fallback) {
    bool negative = false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (!text.empty() && text.front() == '$') {
            base = 16;
            text.remove_prefix(1);
        }
    }
    if (text.empty())
        return fallback;
    std::int64_t magnitude = 0;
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
        magnitude = magnitude * base + digit;
        if (magnitude > std::int64_t{1} << 31)
            return fallback;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        return fallback;
    return static_cast<std::int32_t>(value);
}

} // namespace corvessa
