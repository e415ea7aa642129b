#pragma once

#include "engine/ServerSession.h"
#include "tests/standin/Certificates.h"
#include "tests/standin/StandIn.h"

#include <QTemporaryDir>

#include <algorithm>
#include <string>
#include <vector>

namespace corvessa::test {

/// The login every stand-in of the engine tests accepts.
inline const standin::Login SaLogin{"sa", "secret"};

/// A stand-in with these databases (in catalogue order) and the sa login.
inline standin::Config standInConfig(std::vector<standin::DatabaseBehaviour> databases) {
    standin::Config config;
    config.databases = std::move(databases);
    config.logins = {SaLogin};
    return config;
}

/// The server address as an operator types it: "host,port".
inline std::string addressOf(const standin::StandInServer& server) {
    return "127.0.0.1," + std::to_string(server.port());
}

/// The server address by the name the stand-in's certificate carries ("localhost"), as a verified connection needs it.
inline std::string nameAddressOf(const standin::StandInServer& server) {
    return "localhost," + std::to_string(server.port());
}

/// How each login the stand-in received arrived (encrypted or not), in arrival order; empty when none was sent.
inline std::vector<standin::Encryption> loginEncryptions(const standin::StandInServer& server) {
    std::vector<standin::Encryption> encryptions;
    for (const auto& entry : server.journal())
        if (entry.kind == standin::JournalEntry::Kind::Login || entry.kind == standin::JournalEntry::Kind::LoginFailed)
            encryptions.push_back(entry.encryption);
    return encryptions;
}

/// PEM files of certificate authorities in a folder of their own: the one that signed the stand-in's certificate,
/// and another.
struct AuthorityFiles {
    QTemporaryDir folder;
    std::string trusted = folder.filePath("trusted-ca.pem").toStdString();
    std::string foreign = folder.filePath("foreign-ca.pem").toStdString();
    AuthorityFiles() {
        standin::writeTextFile(trusted, standin::testAuthority().certificatePem());
        standin::writeTextFile(foreign, standin::CertificateAuthority("Another Authority").certificatePem());
    }
};

/// The operator's reasons for failures of encryption.
inline const std::string NotEncrypting = "服务器不支持加密";
inline const std::string Untrusted = "服务器证书不受信任";
inline const std::string NameMismatch =
    "服务器地址与证书中的名称不符（设置 CAFile 时，ServerIP 须填写证书上的服务器名称）";

/// The texts of the journal entries of one kind, in arrival order.
inline std::vector<std::string> journalTexts(const standin::StandInServer& server, standin::JournalEntry::Kind kind) {
    std::vector<std::string> texts;
    for (const auto& entry : server.journal())
        if (entry.kind == kind)
            texts.push_back(entry.text);
    return texts;
}

} // namespace corvessa::test
