/*
 * Creates, with OpenSSL, a certificate authority held in memory and server certificates signed by
 * it, all returned as PEM text, and reads and writes text files. Key and Certificate own OpenSSL
 * objects through deleters that call their free functions. newCertificate fills in an unsigned
 * certificate, addExtension adds the X.509 v3 extensions, and X509_sign with the authority's key
 * finishes it. testAuthority and defaultServerCredentials are function-local statics, so the
 * authority and the "localhost" credentials are made once, on first use.
 */
#include "tests/standin/Certificates.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvessa::standin {

namespace {

// Deleters that let unique_ptr release OpenSSL objects with the matching free call.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Every certificate failure throws a runtime_error with a common prefix.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("stand-in certificates: " + what);
}

Key newKey() {
    // A P-256 elliptic-curve key; a null result from OpenSSL becomes an exception.
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        fail("cannot make a key");
    return key;
}

// Writes to a memory BIO and copies its bytes into the string before freeing the BIO, since data
// points into the BIO's own buffer.
std::string pemOf(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
}

// Writes the private key unencrypted, as PEM, through the same memory BIO steps as the
// certificate.
std::string pemOf(EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
}

bool isIpAddress(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

/// A certificate for `key` named `commonName`, without extensions or signature yet.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, X509_NAME* issuer) {
    // Shared and atomic, so each certificate made in the process gets a distinct serial, starting
    // from 1.
    static std::atomic<long> serial{1};
    Certificate certificate(X509_new());
    X509* x = certificate.get();
    // The version is zero-based, so 2 makes an X.509 v3 certificate, which the extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from one hour back, to allow for clock skew, until 10 × 365 × 24 × 3600 = 315,360,000
    // seconds, about ten years, ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // A null issuer makes the certificate name itself as issuer, as the authority's does.
    X509_set_issuer_name(x, issuer ? issuer : X509_get_subject_name(x));
    return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // The context gives the issuer and subject certificates, which the "hash" subject key
    // identifier and the "keyid:always" authority key identifier are computed from.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        fail("bad extension " + value);
    // X509_add_ext adds a copy, so the extension made here is freed afterwards.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

} // namespace

struct CertificateAuthority::Impl {
    Key key;
    Certificate certificate;
};

// Self-signed: the certificate is its own issuer and is signed with its own key, marked as a CA
// allowed to sign certificates and CRLs.
CertificateAuthority::CertificateAuthority(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
    impl_->key = newKey();
    impl_->certificate = newCertificate(impl_->key.get(), commonName, nullptr);
    X509* x = impl_->certificate.get();
    addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(x, x, NID_subject_key_identifier, "hash");
    if (X509_sign(x, impl_->key.get(), EVP_sha256()) == 0)
        fail("cannot sign the CA certificate");
    certificatePem_ = pemOf(x);
}

CertificateAuthority::~CertificateAuthority() = default;

Credentials CertificateAuthority::issue(const std::vector<std::string>& names) const {
    if (names.empty())
        fail("a server certificate needs a name");
    Key key = newKey();
    Certificate certificate = newCertificate(key.get(), names.front(), X509_get_subject_name(impl_->certificate.get()));
    X509* x = certificate.get();
    X509* issuer = impl_->certificate.get();
    std::string alternatives;
    for (const auto& name : names)
        alternatives += (alternatives.empty() ? "" : ",") + std::string(isIpAddress(name) ? "IP:" : "DNS:") + name;
    addExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(x, issuer, NID_ext_key_usage, "serverAuth");
    addExtension(x, issuer, NID_subject_alt_name, alternatives);
    addExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(x, impl_->key.get(), EVP_sha256()) == 0)
        fail("cannot sign the server certificate");
    return {pemOf(x), pemOf(key.get())};
}

const CertificateAuthority& testAuthority() {
    static const CertificateAuthority authority("Corvessa Test CA");
    return authority;
}

const Credentials& defaultServerCredentials() {
    // Made on first use from the shared authority, so every server using the defaults presents
    // certificates from one chain.
    static const Credentials credentials = testAuthority().issue({"localhost"});
    return credentials;
}

void writeTextFile(const std::filesystem::path& file, const std::string& text) {
    // Created with mode 0600, readable by the owner alone, and any earlier contents are truncated.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + file.string());
    // A single write call has to take the whole text; a short write or a failing close both throw.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written)
        throw std::runtime_error("cannot write " + file.string());
}

std::string readTextFile(const std::filesystem::path& file) {
    // Read in binary mode, so the contents come back byte for byte with no newline translation.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace corvessa::standin
