#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// TDS 7.4 for the stand-in server: packet framing, the tokens SQL Server answers with, and the decoding of the
/// client's LOGIN7 and of the ALL_HEADERS that open its SQLBatch and TransMgrReq messages.
namespace corvessa::standin::wire {

using Bytes = std::vector<std::uint8_t>;

/// Packet types the client sends; the server always answers with `Reply`.
enum PacketType : std::uint8_t {
    Batch = 0x01,
    Rpc = 0x03,
    Reply = 0x04,
    Attention = 0x06,
    Login7 = 0x10,
    PreLogin = 0x12,
    TransactionManager = 0x0E,
};

/// DONE status bits.
enum DoneStatus : std::uint16_t {
    DoneFinal = 0x00,
    DoneMore = 0x01,
    DoneError = 0x02,
    DoneCount = 0x10,
    DoneAttn = 0x20
};

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);
/// UTF-16LE bytes (as they stand on the wire) to UTF-8; an odd trailing byte is dropped.
std::string utf16leToUtf8(const std::uint8_t* data, std::size_t bytes);

/// The fields of a LOGIN7 record the stand-in looks at.
struct LoginRequest {
    std::uint32_t tdsVersion = 0;
    std::uint32_t packetSize = 4096;
    std::string user;
    std::string password; ///< de-obfuscated
    std::string database;
    std::string appName;
    Bytes sspi; ///< integrated-security token, empty for a SQL Server login
};

/// Decodes a LOGIN7 message; nullopt when it is too short or its offsets point outside it.
std::optional<LoginRequest> parseLogin(const Bytes& message);

/// The values of the PRELOGIN ENCRYPTION option.
enum Encryption : std::uint8_t {
    EncryptOff = 0x00,          ///< client: encrypt if you can; server: only the login packet is encrypted
    EncryptOn = 0x01,           ///< the whole session in TLS
    EncryptNotSupported = 0x02, ///< no TLS at all
    EncryptRequired = 0x03,     ///< server: the whole session in TLS, whatever the client said
};

/// The client's PRELOGIN options the stand-in looks at.
struct PreLoginRequest {
    std::uint8_t encryption = EncryptOff; ///< FreeTDS leaves the option out only before TDS 7.1
};

/// Decodes a PRELOGIN message (option table, 0xFF, data); nullopt when an option points outside it.
std::optional<PreLoginRequest> parsePreLogin(const Bytes& message);

/// A product version as LOGINACK and PRELOGIN carry it.
struct ServerVersion {
    std::uint8_t major = 15;
    std::uint8_t minor = 0;
    std::uint16_t build = 2000;
    /// "15.0.2000"
    std::string text() const;
};

/// Reads "major.minor.build" (e.g. "16.0.1000"); nullopt when it is not three numbers in range.
std::optional<ServerVersion> parseServerVersion(std::string_view text);

/// The PRELOGIN answer: the server's version, the ENCRYPTION value, no MARS.
Bytes preLoginReply(std::uint8_t encryption, const ServerVersion& version);

/// Skips the ALL_HEADERS block of a TDS 7.2+ request; returns the offset of what follows, or nullopt when malformed.
std::optional<std::size_t> skipAllHeaders(const Bytes& message);

/// Accumulates the tokens of one response.
class TokenWriter {
public:
    /// INFO (class <= 10) or ERROR token with the stand-in's server name and line 1.
    void message(std::int32_t number, std::uint8_t severity, std::string_view text, std::uint8_t state = 1);
    void done(std::uint16_t status, std::uint16_t command = 0, std::uint64_t rows = 0);
    void envChange(std::uint8_t type, std::string_view newValue, std::string_view oldValue);
    /// ENVCHANGE 7 (collation) or 8/9/10 (transaction descriptors): binary new and old values.
    void envChangeBinary(std::uint8_t type, const Bytes& newValue, const Bytes& oldValue);
    void loginAck(const ServerVersion& version);

    /// One result-set column: an nvarchar(maxChars) or an int.
    struct Column {
        std::string name;
        bool isInt = false;
        std::uint16_t maxChars = 4000;
    };
    /// A result-set value: text for nvarchar columns, a decimal number for int columns, nullopt for NULL.
    using Value = std::optional<std::string>;
    void columns(const std::vector<Column>& columns);
    void row(const std::vector<Column>& columns, const std::vector<Value>& values);

    const Bytes& bytes() const { return out_; }
    bool empty() const { return out_.empty(); }
    void clear() { out_.clear(); }

private:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void bVarChar(std::string_view utf8);
    void usVarChar(std::string_view utf8);
    Bytes out_;
};

/// Receives exactly `size` bytes from a socket; false when the connection ends or fails first.
bool receiveAll(int fd, std::uint8_t* data, std::size_t size);
/// Sends all bytes to a socket (never raising SIGPIPE); false when the connection is gone.
bool sendAll(int fd, const std::uint8_t* data, std::size_t size);

/// Splits a message into packets of at most `packetSize` bytes, headed with the given SPID; only the last carries
/// the end-of-message bit when `endOfMessage` is set.
Bytes frame(std::uint8_t type, const Bytes& payload, std::uint16_t spid, std::size_t packetSize, bool endOfMessage);

} // namespace corvessa::standin::wire
