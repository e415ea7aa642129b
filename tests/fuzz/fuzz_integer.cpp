// Fuzzes the reading of stored integers against a reading built on std::from_chars.

#include "core/ProfileFile.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Decimal digits are accepted in every base, and a–f or A–F only in base 16.
bool isDigitIn(char c, int base) {
    return (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

/// The magnitude written with all of `digits` in `base`; none when a character is not a digit or it overflows.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
    // magnitude requires a digit at the front, so empty or signed text gives none.
    if (digits.empty() || !isDigitIn(digits.front(), base))
        return std::nullopt;
    std::uint64_t value = 0;
    // An unsigned value of 64 bits overflows only past 2^64 - 1, which gives an error and so none.
    // The whole string must be consumed.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Skips leading spaces (only ' '), then takes one sign, then hex with a "0x", "0X" or "$" prefix,
// or else decimal. It gives none when the text is not one 32-bit integer.
std::optional<std::int32_t> reference(std::string_view text) {
    const std::size_t start = text.find_first_not_of(' ');
    text = start == std::string_view::npos ? std::string_view() : text.substr(start);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const bool hex0x = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool hexDollar = !text.empty() && text[0] == '$';
    if (hex0x || hexDollar) {
        const std::optional<std::uint64_t> value = magnitude(text.substr(hex0x ? 2 : 1), 16);
        if (!value || *value > 0xFFFFFFFFu)
            return std::nullopt;
        // Hex values up to 0xFFFFFFFF wrap into int32. For example "$FFFFFFFF" gives 4294967295 -
        // 4294967296 = -1, and "$80000000" gives INT32_MIN.
        const std::int64_t wrapped = *value >= 0x80000000u ? static_cast<std::int64_t>(*value) - (std::int64_t{1} << 32)
                                                           : static_cast<std::int64_t>(*value);
        if (!negative)
            return static_cast<std::int32_t>(wrapped);
        // Negating INT32_MIN would overflow, so "-$80000000" stays INT32_MIN. "-$FFFFFFFF" wraps
        // to -1 and then gives 1.
        return wrapped == INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(-wrapped);
    }
    const std::optional<std::uint64_t> value = magnitude(text, 10);
    // A minus sign allows one more: "-2147483648" is accepted, while "2147483648" gives none.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (!value || *value > limit)
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::int32_t withZero = corvessa::parseProfileInteger(text, 0);
    const std::int32_t withOne = corvessa::parseProfileInteger(text, 1);
    const std::optional<std::int32_t> expected = reference(text);
    // The two defaults, 0 and 1, tell a parsed 0 or 1 apart from falling back. Text the reference
    // rejects must return each call's default.
    if (expected ? withZero != *expected || withOne != *expected : withZero != 0 || withOne != 1)
        std::abort();
    // to_string writes the value in decimal with a leading '-', and that must parse back to the
    // same value.
    if (expected && corvessa::parseProfileInteger(std::to_string(*expected), 7) != *expected)
        std::abort();
    return 0;
}
