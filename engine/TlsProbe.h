#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvessa {

/// What our own probe finds out about a server's encryption. FreeTDS reports every TLS failure as the same generic
/// "unable to connect", so when the driver fails where encryption is required, the probe tells the operator why.
enum class TlsFinding {
    Encrypts,       ///< the server encrypts and its certificate passes the checks asked for
    NotSupported,   ///< the server answered the pre-login exchange with "encryption not supported"
    Untrusted,      ///< the certificate chain does not lead to an authority of the CA file
    NameMismatch,   ///< the certificate does not name the server as it was addressed
    NoAnswer,       ///< no connection, or no pre-login answer in time: nothing to say about encryption
    ProtocolBroken, ///< the server answered, but not with the pre-login exchange and handshake TDS prescribes
};

/// The operator-facing reason for a finding, as short Chinese text ("服务器不支持加密", ...); empty for Encrypts,
/// NoAnswer and ProtocolBroken, which leave the driver's own error to stand.
std::string tlsFindingText(TlsFinding finding);

/// What the probe connects to and checks.
struct TlsProbeTarget {
    std::string host;       ///< the server address as the driver gets it (name or IP address)
    std::uint16_t port = 0; ///< TCP port; 0 asks the SQL Server Browser (UDP 1434) for the instance's port
    std::string instance;   ///< named instance, when port is 0
    std::string caFile;     ///< PEM file of trusted authorities; empty: the certificate is not checked at all
    std::chrono::milliseconds timeout{5000}; ///< for the whole probe
};

/// Connects as the driver does, sends a PRELOGIN that requires encryption, and, when the server offers it, runs a
/// TLS 1.2 handshake whose records travel inside PRELOGIN packets in both directions. With a CA file it then checks
/// the chain against it and the certificate's names against `host` (an IP address against the certificate's IP
/// addresses), as FreeTDS does when its "ca file" is set. It never sends a login: the connection is closed right
/// after the handshake. Never throws.
TlsFinding probeTls(const TlsProbeTarget& target);

} // namespace corvessa
