#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

/// Certificates for the stand-in and its tests, made with OpenSSL in memory: a certificate authority of their own, and
/// server certificates it issues, so that a test can trust exactly the authority it made.
namespace corvessa::standin {

/// A certificate and its private key, both PEM.
struct Credentials {
    std::string certificatePem;
    std::string keyPem;
};

/// A certificate authority: a self-signed CA certificate (EC P-256, valid for ten years from an hour ago) and its key.
class CertificateAuthority {
public:
    explicit CertificateAuthority(const std::string& commonName);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    /// The CA certificate, PEM: what a client names as its trusted authority.
    const std::string& certificatePem() const { return certificatePem_; }

    /// A TLS server certificate signed by this authority. Each name becomes a subject alternative name: an IP address
    /// when it parses as one ("IP:127.0.0.1"), else a DNS name; the first one is also the common name.
    Credentials issue(const std::vector<std::string>& names) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string certificatePem_;
};

/// The process-wide test authority ("Corvessa Test CA"), made once on first use.
const CertificateAuthority& testAuthority();

/// The certificate every stand-in presents unless configured otherwise: issued by testAuthority() for the host name
/// "localhost" only, so a client that verifies it must name the server "localhost" (not 127.0.0.1).
const Credentials& defaultServerCredentials();

/// Writes text to a file with mode 0600 (replacing it); throws std::runtime_error when it cannot.
void writeTextFile(const std::filesystem::path& file, const std::string& text);

/// Reads a whole file; throws std::runtime_error when it cannot.
std::string readTextFile(const std::filesystem::path& file);

} // namespace corvessa::standin
