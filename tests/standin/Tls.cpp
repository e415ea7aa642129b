/*
 * Runs the server side of a TLS 1.2 session through OpenSSL, with two memory BIOs in place of a
 * socket: `in_` holds records received and `out_` collects records to send. `handshake` drives
 * `SSL_do_handshake` and moves the records through the caller's PRELOGIN callbacks. After it
 * completes, `read` takes whole records straight from the socket and decrypts them into the
 * `plain_` buffer. `write` encrypts into `out_`, and `flushOutput` sends whatever `out_` holds to
 * the socket.
 */
#include "tests/standin/Tls.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace corvessa::standin::tls {

namespace {

// A TLS record header is one content-type byte, two version bytes and a two-byte big-endian body
// length.
constexpr std::size_t RecordHeader = 5;

std::string openSslError() {
    // Takes the oldest queued error and then empties the queue, so the next failure is not
    // reported with a stale reason.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

/// Everything OpenSSL has written to a memory BIO, taken out of it.
wire::Bytes drain(BIO* bio) {
    // Sized by what the BIO reports pending; a failed `BIO_read` returns a negative count, which
    // is clamped to 0 and leaves the result empty.
    wire::Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    if (!bytes.empty())
        bytes.resize(
            static_cast<std::size_t>(std::max(BIO_read(bio, bytes.data(), static_cast<int>(bytes.size())), 0)));
    return bytes;
}

} // namespace

ServerContext::ServerContext(const std::string& certificatePem, const std::string& keyPem) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_)
        throw std::runtime_error("stand-in TLS: " + openSslError());
    // Setting both the minimum and the maximum to the same version allows only TLS 1.2.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    // These memory BIOs read straight from the strings' storage, which lives until they are freed
    // below.
    BIO* certificateText = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    BIO* keyText = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    // Further certificates after the first are its chain.
    bool chained = true;
    // Each certificate that `SSL_CTX_add_extra_chain_cert` accepts belongs to the context from
    // then on. One failed add makes `chained` false, but the loop keeps reading.
    while (X509* extra = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr))
        chained = SSL_CTX_add_extra_chain_cert(context_, extra) == 1 && chained;
    ERR_clear_error(); // the end of the chain reads as an error
    // Short-circuiting means the context is touched only when both PEM reads and every chain add
    // succeeded. The local certificate and key are freed below on both paths.
    const bool usable = certificate && key && chained && SSL_CTX_use_certificate(context_, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(context_, key) == 1 && SSL_CTX_check_private_key(context_) == 1;
    // The reason is taken from the error queue before the frees below run.
    const std::string reason = usable ? "" : openSslError();
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificateText);
    BIO_free(keyText);
    // A constructor that throws never runs the destructor, so the context is freed here.
    if (!usable) {
        SSL_CTX_free(context_);
        throw std::runtime_error("stand-in TLS: the certificate and key are not usable (" + reason + ")");
    }
}

ServerContext::~ServerContext() {
    SSL_CTX_free(context_);
}

// `SSL_set_bio` hands both BIOs to `ssl_`, which is why the destructor frees only `ssl_`.
Channel::Channel(const ServerContext& context, int fd) : fd_(fd), ssl_(SSL_new(context.get())) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    // Puts the session in the server role; nothing is exchanged until the first
    // `SSL_do_handshake`.
    SSL_set_accept_state(ssl_);
}

Channel::~Channel() {
    SSL_free(ssl_);
}

std::string Channel::handshake(const ReadPreLogin& read, const SendPreLogin& send) {
    for (;;) {
        // With memory BIOs this call never blocks. It returns `WANT_READ` whenever `in_` lacks the
        // client's next flight.
        const int done = SSL_do_handshake(ssl_);
        const int error = SSL_get_error(ssl_, done);
        // Whatever the server has to say goes out first, the final flight included.
        const wire::Bytes flight = drain(out_);
        // Output is sent before `done` is tested, so the server's last flight still reaches the
        // client on the pass that completes the handshake.
        if (!flight.empty() && !send(flight))
            return "the client closed the connection";
        if (done == 1)
            return {};
        if (error != SSL_ERROR_WANT_READ)
            return "handshake failed: " + openSslError();
        const auto records = read();
        if (!records)
            return "the client ended the handshake (it closed the connection or sent something other than PRELOGIN)";
        // The PRELOGIN payload is the raw handshake records. They are appended to `in_`, and the
        // next pass of the loop consumes them.
        BIO_write(in_, records->data(), static_cast<int>(records->size()));
    }
}

std::string Channel::protocol() const {
    return SSL_get_version(ssl_);
}

bool Channel::readRecord() {
    std::uint8_t header[RecordHeader];
    if (!wire::receiveAll(fd_, header, sizeof header))
        return false;
    wire::Bytes record(header, header + sizeof header);
    // Body length from header bytes 3 and 4, big-endian: 0x01 0x00 gives a 256-byte body and a
    // 261-byte record.
    record.resize(RecordHeader + ((header[3] << 8) | header[4]));
    if (!wire::receiveAll(fd_, record.data() + RecordHeader, record.size() - RecordHeader))
        return false;
    // Only this one record reaches OpenSSL, so no socket bytes after it are consumed.
    BIO_write(in_, record.data(), static_cast<int>(record.size()));
    std::uint8_t plain[16384];
    for (;;) {
        // Keeps reading until the record is used up, which shows as `WANT_READ` and counts as
        // success. A close alert or any other error ends with false.
        const int n = SSL_read(ssl_, plain, sizeof plain);
        if (n > 0) {
            plain_.insert(plain_.end(), plain, plain + n);
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        // Runs on every exit from the loop, so anything OpenSSL produced while reading is sent.
        flushOutput(); // e.g. an alert
        return error == SSL_ERROR_WANT_READ;
    }
}

bool Channel::read(std::uint8_t* data, std::size_t size) {
    // Plain text beyond `size` stays in `plain_` for the next call; `buffered()` reports it.
    while (plain_.size() < size)
        if (!readRecord())
            return false;
    std::copy(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(size), data);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
}

bool Channel::write(const std::uint8_t* data, std::size_t size) {
    // A zero size skips `SSL_write` but still flushes anything pending.
    if (size > 0 && SSL_write(ssl_, data, static_cast<int>(size)) <= 0) {
        ERR_clear_error();
        return false;
    }
    return flushOutput();
}

bool Channel::flushOutput() {
    const wire::Bytes records = drain(out_);
    // Nothing to send counts as success and makes no system call.
    return records.empty() || wire::sendAll(fd_, records.data(), records.size());
}

} // namespace corvessa::standin::tls
