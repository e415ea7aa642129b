#pragma once

#include "tests/standin/Wire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

/// The stand-in's TLS, as SQL Server speaks it: TLS 1.2 through OpenSSL, the handshake records carried inside PRELOGIN
/// packets in both directions, and afterwards TLS records straight on the socket with the TDS packets inside them.
namespace corvessa::standin::tls {

/// The server side shared by all connections: certificate, key, TLS 1.2 only (FreeTDS 1.3 never finishes a TLS 1.3
/// handshake with a server that insists on it).
class ServerContext {
public:
    /// Throws std::runtime_error when the PEM texts are not a certificate and its matching private key.
    ServerContext(const std::string& certificatePem, const std::string& keyPem);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;
    ssl_ctx_st* get() const { return context_; }

private:
    ssl_ctx_st* context_ = nullptr;
};

/// TLS on one connection.
class Channel {
public:
    /// Reads the payload of the client's next message; nullopt when the connection ends or the message is not a
    /// PRELOGIN one.
    using ReadPreLogin = std::function<std::optional<wire::Bytes>()>;
    /// Sends a payload as one PRELOGIN message; false when the connection is gone.
    using SendPreLogin = std::function<bool(const wire::Bytes&)>;

    Channel(const ServerContext& context, int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// Runs the server's side of the handshake inside PRELOGIN messages. Returns an empty text when it completed,
    /// else why not (the client gave up, e.g. because it does not trust the certificate, or spoke something else).
    std::string handshake(const ReadPreLogin& read, const SendPreLogin& send);
    /// The negotiated protocol, e.g. "TLSv1.2".
    std::string protocol() const;

    /// Reads exactly `size` bytes of plain text, taking whole TLS records from the socket and nothing beyond them, so
    /// the connection can go back to clear text right after the login packet. False at the end of the connection or
    /// on a TLS error.
    bool read(std::uint8_t* data, std::size_t size);
    /// Sends the bytes as TLS records. False when the connection is gone.
    bool write(const std::uint8_t* data, std::size_t size);
    /// True when plain text that read() has not returned yet is waiting (so a poll on the socket would miss it).
    bool buffered() const { return !plain_.empty(); }

private:
    bool readRecord();
    bool flushOutput();

    int fd_;
    ssl_st* ssl_ = nullptr;
    bio_st* in_ = nullptr;  // records received, owned by ssl_
    bio_st* out_ = nullptr; // records to send, owned by ssl_
    std::deque<std::uint8_t> plain_;
};

} // namespace corvessa::standin::tls
