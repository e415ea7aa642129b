// Fuzzes the settings-file parser and editor held in memory.
//
// Input: "section \0 key \0 value \0 content" (names and value as UTF-8, content as the file's bytes); an input with
// fewer than three NUL bytes is all content, edited at dbclient/dbmode. Besides memory errors it checks that a key
// just written reads back, that writing it again changes nothing, that the other keys read as before, and that a
// file of LF lines gets no CR.

#include "core/Errors.h"
#include "core/Gbk.h"
#include "core/ProfileFile.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace corvessa;

constexpr std::string_view Blanks = " \t\v\f\x1A";

bool isBlank(char c) {
    return Blanks.find(c) != std::string_view::npos;
}

/// The name as the file compares it, for ASCII names: without blanks around it, in lower case.
std::string foldedName(std::string_view name) {
    const std::size_t first = name.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    std::string out;
    for (char c : name.substr(first, name.find_last_not_of(Blanks) - first + 1))
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
}

/// A value that reads back as it was written: no blanks around it, not in matching quotes, not cut.
bool readsBackUnchanged(std::string_view value) {
    if (value.empty())
        return true;
    const bool quoted =
        value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
    return !quoted && !isBlank(value.front()) && !isBlank(value.back()) && value.size() <= 2047;
}

struct Probe {
    const char* section;
    const char* key;
};
constexpr Probe Probes[] = {{"dbclient", "dbmode"}, {"dbclient", "password"}, {"dbbackup", "dblist"}, {"a", "b"}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3] = {"dbclient", "dbmode", "2"};
    std::string_view rest = input;
    bool split = true;
    for (std::string_view& part : parts) {
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) {
            split = false;
            break;
        }
        part = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
    }
    if (!split) {
        parts[0] = "dbclient", parts[1] = "dbmode", parts[2] = "2";
        rest = input;
    }
    const auto [section, key, value] = parts;
    const std::string_view content = rest;

    std::optional<std::string> before[std::size(Probes)];
    for (std::size_t i = 0; i < std::size(Probes); ++i)
        before[i] = profileValue(content, Probes[i].section, Probes[i].key);
    (void)profileValue(content, section, key);

    std::string updated;
    std::string expected;
    try {
        updated = profileWithValue(content, section, key, value);
        expected = gbkToUtf8Lenient(utf8ToGbk(value));
    } catch (const ConvertError&) {
        return 0;
    }
    const std::optional<std::string> readBack = profileValue(updated, section, key);
    if (!readBack || (readsBackUnchanged(value) && *readBack != expected))
        std::abort();
    if (profileWithValue(updated, section, key, value) != updated)
        std::abort();
    const bool lfLines = content.find('\n') != std::string_view::npos && content.find('\r') == std::string_view::npos;
    if (lfLines && updated.find('\r') != std::string::npos)
        std::abort();
    for (std::size_t i = 0; i < std::size(Probes); ++i) {
        const bool same = foldedName(section) == Probes[i].section && foldedName(key) == Probes[i].key;
        if (!same && profileValue(updated, Probes[i].section, Probes[i].key) != before[i])
            std::abort();
    }
    return 0;
}
