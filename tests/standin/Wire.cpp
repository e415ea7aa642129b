/*
 * Encodes and decodes TDS 7.4: conversions between UTF-8 and UTF-16, parsers for LOGIN7 and
 * PRELOGIN messages and for version strings, and the PRELOGIN reply builder. `TokenWriter` appends
 * response tokens to one buffer in call order, with multi-byte fields little-endian. The caller
 * takes `bytes()` and passes them to `frame`, which cuts them into packets with big-endian headers
 * for `sendAll`. `receiveAll` and `sendAll` repeat socket calls until exactly the requested count
 * has moved.
 */
#include "tests/standin/Wire.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace corvessa::standin::wire {

namespace {

// The server name written into every INFO and ERROR token.
constexpr std::string_view ServerName = "STANDIN";
const Bytes Collation{0x09, 0x04, 0xD0, 0x00, 0x34}; // us_english, SQL_Latin1_General_CP1_CI_AS

// The caller must keep `at + 1` (and `at + 3` for `le32`) inside `b`; no bounds are checked here.
std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Writes code units with no length prefix. Callers that need the length convert the text once more
// to count the UTF-16 units.
void appendUtf16le(Bytes& out, std::string_view utf8) {
    for (char16_t c : utf8ToUtf16(utf8)) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

} // namespace

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0xFFFD;
        // The lead byte gives the number of continuation bytes: 0xxxxxxx gives 0, 110xxxxx gives
        // 1, 1110xxxx gives 2 and 11110xxx gives 3. Any other byte gives 0 and becomes U+FFFD.
        std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
        if (c < 0x80) {
            cp = c;
        } else if (extra > 0 && i + extra < text.size()) {
            // `0x3F >> extra` keeps the lead byte's payload bits. For "é" (C3 A9): 0xC3 & 0x1F =
            // 3, then (3 << 6) | 0x29 = 0xE9.
            cp = c & (0x3F >> extra);
            for (std::size_t k = 1; k <= extra; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // Skips the whole sequence even when it was replaced by U+FFFD.
        i += 1 + extra;
        // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        // Joins a high surrogate only with a low one right after it. A lone surrogate falls
        // through and is written as three bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string utf16leToUtf8(const std::uint8_t* data, std::size_t bytes) {
    std::u16string units;
    // `i + 1 < bytes` drops an odd trailing byte.
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return utf16ToUtf8(units);
}

std::optional<LoginRequest> parseLogin(const Bytes& m) {
    // 94 bytes reach the end of the 32-bit long SSPI length at offset 90, the furthest fixed field
    // read below.
    if (m.size() < 94)
        return std::nullopt;
    auto field = [&](std::size_t at, bool password = false) -> std::optional<std::string> {
        // Each field is an offset and a length in UTF-16 characters, so the byte count doubles:
        // offset 94 and length 3 cover bytes 94 to 99.
        std::size_t offset = le16(m, at), bytes = 2u * le16(m, at + 2);
        if (offset + bytes > m.size())
            return std::nullopt;
        Bytes raw(m.begin() + offset, m.begin() + offset + bytes);
        // Undoes the client's encoding by XOR first, then a nibble swap: wire byte 0xB3 ^ 0xA5 =
        // 0x16, and swapping gives 0x61, "a".
        if (password) // the client swaps the nibbles of each byte and XORs it with 0xA5
            for (auto& b : raw) {
                b ^= 0xA5;
                b = static_cast<std::uint8_t>(((b << 4) | (b >> 4)) & 0xFF);
            }
        return utf16leToUtf8(raw.data(), raw.size());
    };
    LoginRequest login;
    login.tdsVersion = le32(m, 4);
    login.packetSize = le32(m, 8);
    // Reads the user, password, application and database entries of the LOGIN7 offset table; all
    // four must lie inside the message.
    auto user = field(40), password = field(44, true), app = field(48), database = field(68);
    if (!user || !password || !app || !database)
        return std::nullopt;
    login.user = *user;
    login.password = *password;
    login.appName = *app;
    login.database = *database;
    std::size_t sspiOffset = le16(m, 78), sspiBytes = le16(m, 80);
    // A short length of 0xFFFF means the real SSPI length is in the 32-bit field at offset 90.
    if (sspiBytes == 0xFFFF)
        sspiBytes = le32(m, 90);
    if (sspiOffset + sspiBytes > m.size())
        return std::nullopt;
    login.sspi.assign(m.begin() + sspiOffset, m.begin() + sspiOffset + sspiBytes);
    return login;
}

std::optional<PreLoginRequest> parsePreLogin(const Bytes& m) {
    PreLoginRequest request;
    // Each option entry is 5 bytes, and the 0xFF terminator may stand alone. Running off the end
    // before the terminator yields nullopt.
    for (std::size_t at = 0;; at += 5) {
        if (at >= m.size())
            return std::nullopt;
        if (m[at] == 0xFF)
            return request;
        if (at + 5 > m.size())
            return std::nullopt;
        // Offsets are big-endian and counted from the start of the message.
        const std::size_t offset = (m[at + 1] << 8) | m[at + 2], length = (m[at + 3] << 8) | m[at + 4];
        if (offset + length > m.size())
            return std::nullopt;
        // Only option 0x01 (ENCRYPTION) is kept. A repeated one overwrites the earlier value, and
        // a zero length leaves the default.
        if (m[at] == 0x01 && length >= 1)
            request.encryption = m[offset];
    }
}

std::string ServerVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::optional<ServerVersion> parseServerVersion(std::string_view text) {
    unsigned long parts[3];
    for (int i = 0; i < 3; ++i) {
        // The first two parts end at a dot and the last at the end of the text. A missing dot
        // gives npos, which is rejected below.
        const std::size_t end = i < 2 ? text.find('.') : text.size();
        const std::string_view part = text.substr(0, end);
        // The five-digit limit keeps `stoul` from overflowing. Empty parts reject "16..1" and
        // "16.0.".
        if (end == std::string_view::npos || part.empty() || part.size() > 5 ||
            part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        parts[i] = std::stoul(std::string(part));
        // `min` stops `remove_prefix` past the end after the last part, where `end` equals the
        // size.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    // The bounds match the uint8, uint8 and uint16 fields of `ServerVersion`.
    if (parts[0] > 255 || parts[1] > 255 || parts[2] > 65535)
        return std::nullopt;
    return ServerVersion{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                         static_cast<std::uint16_t>(parts[2])};
}

Bytes preLoginReply(std::uint8_t encryption, const ServerVersion& version) {
    // Option table (type, big-endian offset and length), terminator, then the option data.
    const std::vector<std::pair<std::uint8_t, Bytes>> options{
        {0x00,
         {version.major, version.minor, static_cast<std::uint8_t>(version.build >> 8),
          static_cast<std::uint8_t>(version.build & 0xFF), 0, 0}}, // VERSION, sub-build 0
        {0x01, {encryption}},                                      // ENCRYPTION
        {0x02, {0x00}},                                            // INSTOPT: instance name accepted
        {0x03, {}},                                                // THREADID
        {0x04, {0x00}},                                            // MARS off
    };
    Bytes table, data;
    // Data starts after five 5-byte entries and the terminator, at 26. VERSION is at 26 (6 bytes),
    // ENCRYPTION at 32, INSTOPT at 33, and THREADID and MARS both at 34. The reply is 35 bytes.
    std::size_t offset = options.size() * 5 + 1;
    for (const auto& [type, value] : options) {
        std::size_t at = offset + data.size();
        table.insert(table.end(),
                     {type, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at & 0xFF),
                      static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size() & 0xFF)});
        data.insert(data.end(), value.begin(), value.end());
    }
    table.push_back(0xFF);
    table.insert(table.end(), data.begin(), data.end());
    return table;
}

// The first four bytes give the total ALL_HEADERS length, including themselves, which is also the
// offset of the body. A total of 22 means the body starts at byte 22.
std::optional<std::size_t> skipAllHeaders(const Bytes& m) {
    if (m.size() < 4)
        return std::nullopt;
    std::size_t total = le32(m, 0);
    if (total < 4 || total > m.size())
        return std::nullopt;
    return total;
}

// Little-endian: the low byte goes first.
void TokenWriter::u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v & 0xFF));
    u8(static_cast<std::uint8_t>(v >> 8));
}

void TokenWriter::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
}

void TokenWriter::bVarChar(std::string_view utf8) {
    u8(static_cast<std::uint8_t>(utf8ToUtf16(utf8).size()));
    appendUtf16le(out_, utf8);
}

void TokenWriter::usVarChar(std::string_view utf8) {
    u16(static_cast<std::uint16_t>(utf8ToUtf16(utf8).size()));
    appendUtf16le(out_, utf8);
}

void TokenWriter::message(std::int32_t number, std::uint8_t severity, std::string_view text, std::uint8_t state) {
    std::size_t textUnits = utf8ToUtf16(text).size(), serverUnits = ServerName.size();
    // Severity above 10 writes the ERROR token, otherwise INFO.
    u8(severity > 10 ? 0xAA : 0xAB);
    u16(static_cast<std::uint16_t>(4 + 1 + 1 + 2 + 2 * textUnits + 1 + 2 * serverUnits + 1 + 4));
    u32(static_cast<std::uint32_t>(number));
    u8(state);
    u8(severity);
    usVarChar(text);
    bVarChar(ServerName);
    bVarChar("");
    u32(1);
}

// The 64-bit row count goes out as two little-endian 32-bit halves, low half first.
void TokenWriter::done(std::uint16_t status, std::uint16_t command, std::uint64_t rows) {
    u8(0xFD);
    u16(status);
    u16(command);
    u32(static_cast<std::uint32_t>(rows & 0xFFFFFFFF));
    u32(static_cast<std::uint32_t>(rows >> 32));
}

void TokenWriter::envChange(std::uint8_t type, std::string_view newValue, std::string_view oldValue) {
    u8(0xE3);
    // Counts the type byte, both one-byte character counts and both values at two bytes per UTF-16
    // unit.
    u16(static_cast<std::uint16_t>(1 + 1 + 2 * utf8ToUtf16(newValue).size() + 1 + 2 * utf8ToUtf16(oldValue).size()));
    u8(type);
    bVarChar(newValue);
    bVarChar(oldValue);
}

void TokenWriter::envChangeBinary(std::uint8_t type, const Bytes& newValue, const Bytes& oldValue) {
    u8(0xE3);
    // Lengths here are byte counts, and each value must fit its one-byte length (at most 255).
    u16(static_cast<std::uint16_t>(1 + 1 + newValue.size() + 1 + oldValue.size()));
    u8(type);
    u8(static_cast<std::uint8_t>(newValue.size()));
    out_.insert(out_.end(), newValue.begin(), newValue.end());
    u8(static_cast<std::uint8_t>(oldValue.size()));
    out_.insert(out_.end(), oldValue.begin(), oldValue.end());
}

void TokenWriter::loginAck(const ServerVersion& version) {
    constexpr std::string_view program = "Microsoft SQL Server";
    u8(0xAD);
    // The program name is ASCII, so its `size()` equals its UTF-16 unit count.
    u16(static_cast<std::uint16_t>(1 + 4 + 1 + 2 * program.size() + 4));
    u8(1);                                             // interface: SQL
    out_.insert(out_.end(), {0x74, 0x00, 0x00, 0x04}); // TDS 7.4
    bVarChar(program);
    out_.insert(out_.end(), {version.major, version.minor, static_cast<std::uint8_t>(version.build >> 8),
                             static_cast<std::uint8_t>(version.build & 0xFF)});
}

// Int columns are INTN with length 4. Text columns give their maximum length in bytes (2 ×
// `maxChars`) followed by the 5-byte collation.
void TokenWriter::columns(const std::vector<Column>& columns) {
    u8(0x81);
    u16(static_cast<std::uint16_t>(columns.size()));
    for (const auto& c : columns) {
        u32(0);      // user type
        u16(0x0001); // nullable
        if (c.isInt) {
            u8(0x26); // INTN
            u8(4);
        } else {
            u8(0xE7); // NVARCHAR(maxChars)
            u16(static_cast<std::uint16_t>(2 * c.maxChars));
            out_.insert(out_.end(), Collation.begin(), Collation.end());
        }
        bVarChar(c.name);
    }
}

// `values` is indexed by column and must have at least as many entries as `columns`.
void TokenWriter::row(const std::vector<Column>& columns, const std::vector<Value>& values) {
    u8(0xD1);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Value& v = values[i];
        if (columns[i].isInt) {
            // For int columns a length byte of 0 means NULL. A value is written as length 4 plus
            // the little-endian number, so "42" becomes 04 2A 00 00 00. Text that `std::stol`
            // cannot parse throws.
            if (!v) {
                u8(0);
                continue;
            }
            u8(4);
            u32(static_cast<std::uint32_t>(std::stol(*v)));
        } else if (!v) {
            // For nvarchar a length of 0xFFFF means NULL; otherwise the length is the byte count
            // of the UTF-16 text.
            u16(0xFFFF);
        } else {
            u16(static_cast<std::uint16_t>(2 * utf8ToUtf16(*v).size()));
            appendUtf16le(out_, *v);
        }
    }
}

namespace {

/// Repeats a recv- or send-like call until all bytes have gone through it.
template <typename Byte, typename Call> bool transferAll(Byte* data, std::size_t size, Call call) {
    while (size > 0) {
        const ssize_t n = call(data, size);
        // An interrupted call is retried. A return of 0 (the peer closed the connection) or any
        // other error ends with false.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool receiveAll(int fd, std::uint8_t* data, std::size_t size) {
    return transferAll(data, size, [fd](std::uint8_t* at, std::size_t n) { return ::recv(fd, at, n, 0); });
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    // `MSG_NOSIGNAL` turns a write to a closed connection into an error return instead of SIGPIPE.
    return transferAll(data, size,
                       [fd](const std::uint8_t* at, std::size_t n) { return ::send(fd, at, n, MSG_NOSIGNAL); });
}

Bytes frame(std::uint8_t type, const Bytes& payload, std::uint16_t spid, std::size_t packetSize, bool endOfMessage) {
    Bytes out;
    // Payload per packet is the packet size less the 8-byte header, with packets never smaller
    // than 512. At 4096, a 10000-byte payload splits into 4088, 4088 and 1824.
    const std::size_t chunk = std::max<std::size_t>(packetSize, 512) - 8;
    std::uint8_t packetId = 1;
    std::size_t at = 0;
    // The do-while makes an empty payload still produce one header-only packet of length 8.
    do {
        std::size_t n = std::min(chunk, payload.size() - at);
        bool last = at + n == payload.size();
        std::size_t length = n + 8;
        // Header: type, status (0x01 only on the last packet when `endOfMessage` is set),
        // big-endian total length, big-endian SPID, and packet id. The id counts from 1 in a
        // uint8, so it wraps after 255.
        out.insert(out.end(),
                   {type, static_cast<std::uint8_t>(last && endOfMessage ? 0x01 : 0x00),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                    static_cast<std::uint8_t>(spid >> 8), static_cast<std::uint8_t>(spid & 0xFF), packetId++, 0});
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                   payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < payload.size());
    return out;
}

} // namespace corvessa::standin::wire
