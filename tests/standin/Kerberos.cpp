/*
 * Writes a Kerberos client setup for tests: a krb5.conf that names the realm STANDIN.TEST with DNS
 * lookups and canonicalisation turned off, and a binary credential cache that holds one ready-made
 * service ticket for MSSQLSvc/host:port, issued to the given user. Small helpers build the ticket
 * as DER and wrap it in the cache's big-endian framing, so a client library finds a ticket without
 * contacting a KDC. The ticket's encrypted part is zero filler that is never opened.
 */
#include "tests/standin/StandIn.h"

#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>

namespace corvessa::standin {

namespace {

constexpr std::string_view Realm = "STANDIN.TEST";

using Bytes = std::string;

// Big-endian encoders for the cache format. Each keeps only the low bytes of its value, so
// be16(0x0504) yields the bytes 05 04.
Bytes be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
Bytes be16(std::uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A length-prefixed string: four big-endian length bytes, then the bytes themselves, so "ab"
// becomes 00 00 00 02 'a' 'b'.
Bytes counted(std::string_view s) {
    return be32(static_cast<std::uint32_t>(s.size())) + std::string(s);
}

/// A principal as the credential cache stores it (format version 4).
Bytes principal(std::uint32_t nameType, const std::vector<std::string>& components) {
    // The layout is name type, component count, realm, then each component, every string counted.
    // All principals written here share the one realm.
    Bytes out = be32(nameType) + be32(static_cast<std::uint32_t>(components.size())) + counted(Realm);
    for (const auto& c : components)
        out += counted(c);
    return out;
}

/// DER: tag, definite length, body.
Bytes der(unsigned tag, const Bytes& body) {
    // The length takes one of three definite forms: a single byte under 128; 0x81 and one byte
    // under 256, so a 200-byte body gets 81 C8; otherwise 0x82 and two big-endian bytes.
    Bytes length;
    if (body.size() < 0x80)
        length = {static_cast<char>(body.size())};
    else if (body.size() < 0x100)
        length = {static_cast<char>(0x81), static_cast<char>(body.size())};
    else
        length = {static_cast<char>(0x82), static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
    return static_cast<char>(tag) + length + body;
}
Bytes field(unsigned index, const Bytes& body) {
    // A context-specific constructed tag [index], the form ASN.1 uses for the numbered fields of a
    // SEQUENCE.
    return der(0xA0 + index, body);
}
Bytes integer(unsigned char v) {
    return der(0x02, Bytes(1, static_cast<char>(v)));
}
Bytes generalString(std::string_view s) {
    return der(0x1B, std::string(s));
}

} // namespace

KerberosFiles writeKerberosFiles(const std::filesystem::path& directory, std::uint16_t port, const std::string& host,
                                 const std::string& user) {
    KerberosFiles files{directory / "krb5.conf", directory / "krb5cc"};
    std::ofstream config(files.config, std::ios::trunc);
    config << "[libdefaults]\n  default_realm = " << Realm
           << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
              "  dns_canonicalize_hostname = false\n[realms]\n  "
           << Realm << " = {\n    kdc = 127.0.0.1:1\n  }\n";

    // Ticket ::= [APPLICATION 1] SEQUENCE { tkt-vno 5, realm, sname, enc-part }; the encrypted part is never opened.
    const std::string instance = host + ":" + std::to_string(port);
    const Bytes serviceName =
        der(0x30, field(0, integer(2)) + field(1, der(0x30, generalString("MSSQLSvc") + generalString(instance))));
    // EncryptedData with etype 18, key version 1 and 64 zero bytes as cipher text.
    const Bytes encrypted =
        der(0x30, field(0, integer(18)) + field(1, integer(1)) + field(2, der(0x04, Bytes(64, '\0'))));
    const Bytes ticket = der(0x61, der(0x30, field(0, integer(5)) + field(1, generalString(Realm)) +
                                                 field(2, serviceName) + field(3, encrypted)));

    // The session key is 32 bytes, the key length of aes256-cts. Each draw keeps only its low
    // byte.
    std::mt19937 random(std::random_device{}());
    Bytes sessionKey;
    for (int i = 0; i < 32; ++i)
        sessionKey.push_back(static_cast<char>(random()));
    // Auth and start time are now; end time and renew-until are one day (86400 s) later.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const Bytes client = principal(1, {user});
    const Bytes credential = client + principal(2, {"MSSQLSvc", instance}) + be16(18) /* aes256-cts */ +
                             counted(sessionKey) + be32(now) + be32(now) + be32(now + 86400) + be32(now + 86400) +
                             Bytes(1, '\0') /* not a session-key ticket */ + be32(0x40E10000) /* flags */ +
                             be32(0) /* addresses */ + be32(0) /* authorisation data */ + counted(ticket) + counted("");
    std::ofstream cache(files.cache, std::ios::binary | std::ios::trunc);
    // The file holds the cache's format tag, a zero-length header section, the default principal,
    // and then the one credential.
    cache << be16(0x0504) << be16(0) << client << credential;
    // Both streams are checked only here, after every write, so a failure on either one is
    // reported once.
    if (!cache || !config)
        throw std::runtime_error("stand-in: cannot write the Kerberos files in " + directory.string());
    return files;
}

} // namespace corvessa::standin
