#include "engine/TlsProbe.h"

#include "tests/standin/Certificates.h"
#include "tests/standin/StandIn.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace corvessa {
namespace {

using standin::Encryption;
using Kind = standin::JournalEntry::Kind;
using namespace std::chrono_literals;

// Takes a copy of the server's journal and reports whether any entry has the given kind; an empty
// journal gives false.
bool journalHas(const standin::StandInServer& server, Kind kind) {
    const auto journal = server.journal();
    return std::any_of(journal.begin(), journal.end(), [&](const auto& e) { return e.kind == kind; });
}

/// The probe against stand-ins of every kind: what it finds, and that it never logs in. The stand-in reads the
/// client's handshake only from PRELOGIN packets and the probe accepts the server's only from PRELOGIN packets, so a
/// completed handshake shows both directions carried as SQL Server carries them.
TEST(TlsProbe, FindsWhyEncryptionFails) {
    QTemporaryDir dir;
    const std::string trusted = dir.filePath("trusted.pem").toStdString();
    const std::string foreign = dir.filePath("foreign.pem").toStdString();
    standin::writeTextFile(trusted, standin::testAuthority().certificatePem());
    standin::writeTextFile(foreign, standin::CertificateAuthority("Someone Else").certificatePem());
    const standin::Credentials forAddress = standin::testAuthority().issue({"127.0.0.1"});

    struct Case {
        std::string name;
        Encryption server;
        std::optional<standin::Credentials> credentials; ///< nullopt: the stand-in's own, for "localhost"
        std::string host, caFile;
        TlsFinding expected;
    };
    const Case cases[] = {
        {"no encryption", Encryption::None, std::nullopt, "localhost", trusted, TlsFinding::NotSupported},
        {"no encryption, nothing verified", Encryption::None, std::nullopt, "127.0.0.1", "", TlsFinding::NotSupported},
        {"login only, not verified", Encryption::LoginOnly, std::nullopt, "127.0.0.1", "", TlsFinding::Encrypts},
        {"verified", Encryption::WholeSession, std::nullopt, "localhost", trusted, TlsFinding::Encrypts},
        {"another authority", Encryption::LoginOnly, std::nullopt, "localhost", foreign, TlsFinding::Untrusted},
        {"missing CA file", Encryption::LoginOnly, std::nullopt, "localhost", dir.filePath("none.pem").toStdString(),
         TlsFinding::Untrusted},
        {"address not in the certificate", Encryption::LoginOnly, std::nullopt, "127.0.0.1", trusted,
         TlsFinding::NameMismatch},
        {"name not in the certificate", Encryption::LoginOnly, forAddress, "localhost", trusted,
         TlsFinding::NameMismatch},
        {"address in the certificate", Encryption::LoginOnly, forAddress, "127.0.0.1", trusted, TlsFinding::Encrypts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Config config;
        config.encryption = c.server;
        if (c.credentials) {
            config.certificatePem = c.credentials->certificatePem;
            config.keyPem = c.credentials->keyPem;
        }
        standin::StandInServer server(config);
        EXPECT_EQ(probeTls({c.host, server.port(), "", c.caFile}), c.expected);
        EXPECT_TRUE(server.waitFor(Kind::Disconnect, "", 5s));
        EXPECT_TRUE(journalHas(server, Kind::PreLogin));
        EXPECT_EQ(journalHas(server, Kind::Handshake), c.server != Encryption::None);
        EXPECT_FALSE(journalHas(server, Kind::Login) || journalHas(server, Kind::LoginFailed)) << "a login was sent";
    }
}

TEST(TlsProbe, NoAnswerSaysNothingAboutEncryption) {
    // The port belongs to a server destroyed at the end of this block, so nothing listens there
    // when the probe runs.
    std::uint16_t closedPort = 0;
    {
        standin::StandInServer gone(standin::Config{});
        closedPort = gone.port();
    }
    EXPECT_EQ(probeTls({"127.0.0.1", closedPort, "", ""}), TlsFinding::NoAnswer);

    standin::Config silent;
    silent.silentLogin = true;
    standin::StandInServer server(silent);
    const auto started = std::chrono::steady_clock::now();
    // The fifth field sets a 300 ms time-out. The silent server accepts the connection but gives
    // no answer, and the probe must return NoAnswer in under two seconds.
    EXPECT_EQ(probeTls({"127.0.0.1", server.port(), "", "", 300ms}), TlsFinding::NoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the probe keeps to its time-out";
    // NoAnswer has an empty explanation text, since it says nothing about encryption.
    EXPECT_TRUE(tlsFindingText(TlsFinding::NoAnswer).empty());
}

} // namespace
} // namespace corvessa
