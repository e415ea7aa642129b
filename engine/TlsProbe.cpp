/*
 * Asks a SQL Server directly how its TLS behaves, so that a connection the driver saw break off
 * can be explained to the operator. probeTls works against a single deadline: it takes the port as
 * given or asks the Browser service for the named instance's port, connects, sends a PRELOGIN
 * asking for encryption and reads the ENCRYPTION value of the reply. When the server can encrypt,
 * handshake runs OpenSSL over memory BIOs and carries its records inside PRELOGIN packets on the
 * same socket, then judges the certificate. tlsFindingText gives operator text only for the
 * findings the operator can act on.
 */
#include "engine/TlsProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvessa {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The TDS packet types and PRELOGIN ENCRYPTION values this probe uses; PacketSize bounds every
// packet written, and 8 bytes of each are its header.
constexpr std::uint8_t PreLoginPacket = 0x12;
constexpr std::uint8_t ReplyPacket = 0x04;
constexpr std::uint8_t EncryptOn = 0x01;
constexpr std::uint8_t EncryptNotSupported = 0x02;
constexpr std::size_t PacketSize = 4096;
constexpr std::uint16_t BrowserPort = 1434;

/// A socket that is closed with its owner.
class Socket {
public:
    // Owns one descriptor, -1 meaning none; callers test get() < 0 for every failure to connect.
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The source is left at -1, so only one owner ever closes the descriptor.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        // Swapping hands the descriptor held here to the source, which closes it when it is
        // destroyed.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// Milliseconds left until the deadline, never negative.
int left(Clock::time_point deadline) {
    // Clamped at 0 because poll waits forever on a negative time but returns at once on 0, so a
    // passed deadline still ends the wait.
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        // A signal interrupts poll with EINTR; the wait is retried with the time then left, while
        // time-outs and other errors give false.
        const int ready = ::poll(&p, 1, left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

Socket connectTo(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    // A host that does not resolve gives an empty Socket, which probeTls reports as NoAnswer.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0)
        return Socket();
    Socket connected;
    // Each resolved address is tried in turn; the loop condition stops at the first that connects.
    for (const addrinfo* a = addresses; a && connected.get() < 0; a = a->ai_next) {
        Socket socket(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket.get() < 0)
            continue;
        // A non-blocking connect normally reports EINPROGRESS; becoming writable only means it
        // finished, so SO_ERROR below tells whether it succeeded. A socket not moved into
        // `connected` is closed at the end of its iteration.
        if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, deadline)))
            continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            connected = std::move(socket);
    }
    ::freeaddrinfo(addresses);
    return connected;
}

/// The TCP port of a named instance, from the SQL Server Browser; 0 when it does not answer in time.
std::uint16_t instancePort(const std::string& host, const std::string& instance, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(BrowserPort).c_str(), &hints, &addresses) != 0)
        return 0;
    // Only the first resolved address is asked.
    Socket socket(::socket(addresses->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::string request = "\x04" + instance;
    // size() + 1 sends the string's terminating null as well.
    const bool sent = socket.get() >= 0 && ::sendto(socket.get(), request.data(), request.size() + 1, 0,
                                                    addresses->ai_addr, addresses->ai_addrlen) > 0;
    ::freeaddrinfo(addresses);
    char reply[4096];
    if (!sent || !waitFor(socket.get(), POLLIN, deadline))
        return 0;
    const ssize_t n = ::recv(socket.get(), reply, sizeof reply, 0);
    // The reply must be longer than its 3-byte header and begin with the expected byte; the port
    // is the number after ";tcp;", where atoi stops at the next ";", so "...;tcp;1435;;" gives
    // 1435.
    if (n <= 3 || reply[0] != 0x05)
        return 0;
    const std::string text(reply + 3, static_cast<std::size_t>(n - 3));
    const std::size_t tcp = text.find(";tcp;");
    return tcp == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(text.c_str() + tcp + 5));
}

bool sendAll(int fd, const Bytes& bytes, Clock::time_point deadline) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has closed the connection an error return instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // A return of 0 means the peer closed the connection, which ends the read with false.
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLIN, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

/// Sends a message as TDS packets of one type, the last one marked as the end of the message.
bool sendMessage(int fd, std::uint8_t type, const Bytes& payload, Clock::time_point deadline) {
    // Each packet header is type, status (0x01 on the last), big-endian total length, two zero
    // bytes, a packet id from 1, and a zero byte; a 5000-byte payload goes as 4088 and 912 bytes,
    // lengths 4096 and 920, ids 1 and 2. An empty payload still goes as one packet of length 8.
    Bytes packets;
    std::uint8_t id = 1;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(PacketSize - 8, payload.size() - at);
        const std::size_t length = n + 8;
        const bool last = at + n == payload.size();
        packets.insert(packets.end(),
                       {type, static_cast<std::uint8_t>(last ? 0x01 : 0x00), static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length), 0, 0, id++, 0});
        packets.insert(packets.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                       payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < payload.size());
    return sendAll(fd, packets, deadline);
}

/// Reads one message; nullopt when the connection ends, the time is up, or a packet is not of the expected type.
std::optional<Bytes> readMessage(int fd, std::uint8_t type, Clock::time_point deadline) {
    Bytes payload;
    for (;;) {
        std::uint8_t header[8];
        if (!receiveAll(fd, header, sizeof header, deadline) || header[0] != type)
            return std::nullopt;
        // The big-endian length counts the 8-byte header, so anything shorter is malformed;
        // payloads are appended until a packet carries the last-packet bit.
        const std::size_t length = (header[2] << 8) | header[3];
        if (length < 8)
            return std::nullopt;
        const std::size_t at = payload.size();
        payload.resize(at + length - 8);
        if (!receiveAll(fd, payload.data() + at, length - 8, deadline))
            return std::nullopt;
        if (header[1] & 0x01)
            return payload;
    }
}

/// The PRELOGIN the driver sends when encryption is required: VERSION, ENCRYPTION on, INSTOPT, THREADID, MARS off.
Bytes preLogin(const std::string& instance) {
    std::string name = instance.empty() ? "MSSQLServer" : instance;
    const std::vector<std::pair<std::uint8_t, Bytes>> options{
        {0x00, {0, 0, 0, 0, 0, 0}}, {0x01, {EncryptOn}}, {0x02, Bytes(name.begin(), name.end() + 1)},
        {0x03, {0, 0, 0, 0}},       {0x04, {0}},
    };
    Bytes table, data;
    // The option table holds 5 bytes per option plus the 0xFF end mark, so with five options the
    // data begins at offset 26; each entry gives type, big-endian offset and big-endian length.
    const std::size_t start = options.size() * 5 + 1;
    for (const auto& [type, value] : options) {
        const std::size_t at = start + data.size();
        table.insert(table.end(),
                     {type, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at),
                      static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())});
        data.insert(data.end(), value.begin(), value.end());
    }
    table.push_back(0xFF);
    table.insert(table.end(), data.begin(), data.end());
    return table;
}

/// The ENCRYPTION value of a PRELOGIN answer; nullopt when the answer is malformed or lacks it.
std::optional<std::uint8_t> encryptionOf(const Bytes& answer) {
    // Offsets count from the start of the payload; one entry that points past the end makes the
    // whole answer malformed rather than being skipped.
    for (std::size_t at = 0; at + 5 <= answer.size() && answer[at] != 0xFF; at += 5) {
        const std::size_t offset = (answer[at + 1] << 8) | answer[at + 2];
        const std::size_t length = (answer[at + 3] << 8) | answer[at + 4];
        if (offset + length > answer.size())
            return std::nullopt;
        if (answer[at] == 0x01 && length >= 1)
            return answer[offset];
    }
    return std::nullopt;
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

Bytes drain(BIO* bio) {
    // Takes all the TLS records OpenSSL has written so far; a read that fails leaves the result
    // empty.
    Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    if (!bytes.empty())
        bytes.resize(
            static_cast<std::size_t>(std::max(0, BIO_read(bio, bytes.data(), static_cast<int>(bytes.size())))));
    return bytes;
}

bool isIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

/// The handshake inside PRELOGIN packets, then the checks.
TlsFinding handshake(int fd, const TlsProbeTarget& target, Clock::time_point deadline) {
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        return TlsFinding::ProtocolBroken;
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    // Nothing is refused during the handshake: the verdict on the certificate is read afterwards, so that a server
    // with an untrusted certificate is told apart from one that cannot do TLS at all.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    const bool verify = !target.caFile.empty();
    // A CA file that cannot be loaded still lets the handshake run, and the finding is then
    // Untrusted; clearing the error queue keeps the load's errors from being read by SSL_get_error
    // below.
    const bool trusts = verify && SSL_CTX_load_verify_locations(context.get(), target.caFile.c_str(), nullptr) == 1;
    ERR_clear_error();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    // Memory BIOs keep OpenSSL off the socket: `out` collects the records to send and `in` is fed
    // the server's answers. SSL_set_bio passes both to `ssl`, which frees them.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    // SNI carries only host names, never IP literals.
    if (!isIpAddress(target.host))
        SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
    // Each round sends whatever records the handshake produced, including its final flight before
    // the loop ends, then expects to need more input and feeds in the server's next PRELOGIN
    // message; any other state ends the probe.
    for (;;) {
        const int done = SSL_do_handshake(ssl.get());
        const int error = SSL_get_error(ssl.get(), done);
        const Bytes records = drain(out);
        if (!records.empty() && !sendMessage(fd, PreLoginPacket, records, deadline))
            return TlsFinding::ProtocolBroken;
        if (done == 1)
            break;
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ)
            return TlsFinding::ProtocolBroken;
        const auto answer = readMessage(fd, PreLoginPacket, deadline);
        if (!answer)
            return TlsFinding::ProtocolBroken;
        BIO_write(in, answer->data(), static_cast<int>(answer->size()));
    }
    // Without a CA file, a completed handshake is the whole verdict.
    if (!verify)
        return TlsFinding::Encrypts;
    if (!trusts || SSL_get_verify_result(ssl.get()) != X509_V_OK)
        return TlsFinding::Untrusted;
    X509* certificate = SSL_get0_peer_certificate(ssl.get());
    // An IP address is matched against the certificate's IP entries and a name against its host
    // names, as the driver's address names the host.
    const bool named = certificate && (isIpAddress(target.host)
                                           ? X509_check_ip_asc(certificate, target.host.c_str(), 0) == 1
                                           : X509_check_host(certificate, target.host.c_str(), 0, 0, nullptr) == 1);
    return named ? TlsFinding::Encrypts : TlsFinding::NameMismatch;
}

} // namespace

std::string tlsFindingText(TlsFinding finding) {
    switch (finding) {
    case TlsFinding::NotSupported:
        return "服务器不支持加密";
    case TlsFinding::Untrusted:
        return "服务器证书不受信任";
    case TlsFinding::NameMismatch:
        return "服务器地址与证书中的名称不符（设置 CAFile 时，ServerIP 须填写证书上的服务器名称）";
    case TlsFinding::Encrypts:
    // These findings have no operator text, so encryptionFailure gives none.
    case TlsFinding::NoAnswer:
    case TlsFinding::ProtocolBroken:
        break;
    }
    return {};
}

TlsFinding probeTls(const TlsProbeTarget& target) {
    // The Browser lookup, the connect and every exchange share this one deadline, so the whole
    // probe lasts at most target.timeout.
    const auto deadline = Clock::now() + target.timeout;
    const std::uint16_t port = target.port != 0 ? target.port : instancePort(target.host, target.instance, deadline);
    if (port == 0)
        return TlsFinding::NoAnswer;
    const Socket socket = connectTo(target.host, port, deadline);
    if (socket.get() < 0 || !sendMessage(socket.get(), PreLoginPacket, preLogin(target.instance), deadline))
        return TlsFinding::NoAnswer;
    // The server answers the PRELOGIN with a packet of the reply type, unlike the PRELOGIN packets
    // that later carry the handshake.
    const auto answer = readMessage(socket.get(), ReplyPacket, deadline);
    if (!answer)
        return TlsFinding::NoAnswer;
    const auto encryption = encryptionOf(*answer);
    if (!encryption)
        return TlsFinding::ProtocolBroken;
    // Any ENCRYPTION value other than not-supported leads on to the handshake on the same
    // connection.
    if (*encryption == EncryptNotSupported)
        return TlsFinding::NotSupported;
    return handshake(socket.get(), target, deadline);
}

} // namespace corvessa
