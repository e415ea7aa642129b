// corvessa-standin: the SQL Server stand-in as a program, for trying the application without a SQL Server.

#include "tests/standin/Certificates.h"
#include "tests/standin/StandIn.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using namespace corvessa::standin;

// Printed for `--help`, and after the message for every argument error.
constexpr const char* Usage = R"(usage: corvessa-standin [options]
A stand-in for Microsoft SQL Server (TDS 7.4, TLS 1.2) that answers the application's login, catalogue query and
BACKUP DATABASE statements. Backups are written as small backup sets appended to the named file on this machine.

  --listen ADDR        address to listen on (default 127.0.0.1)
  --port N             TCP port; 0 picks a free one (default 1433). The first line printed is "listening on ADDR:PORT"
  --database DB        a database of the catalogue, repeatable, in catalogue order:
                       NAME[:ok|:unwritable|:drop][@MILLIS]
                         ok          the backup succeeds (default)
                         unwritable  the backup fails with 3201 + 3013 (cannot open backup device)
                         drop        the server closes the connection after "50 percent processed."
                         MILLIS      how long the backup takes (default 0)
  --login USER:PASSWORD  an accepted SQL Server login, repeatable
  --no-integrated      refuse integrated (Windows / Kerberos) logins
  --silent             accept connections but never answer (to try login time-outs)
  --encryption MODE    what the server offers in the pre-login exchange (default login):
                         none     no certificate: everything in clear text; clients that require TLS give up
                         login    the login packet in TLS, the rest in clear unless the client asks for TLS
                                  throughout (SQL Server's default)
                         session  the whole session in TLS, whatever the client asks (forced encryption)
  --cert FILE          the server certificate, PEM (a chain may follow it); needs --key
  --key FILE           its private key, PEM
                       Without them the server presents a certificate for "localhost" issued by a test authority
                       made at start.
  --write-ca FILE      write that test authority's certificate to FILE, for clients that verify the server
  --server-version V   the version in the pre-login answer and the login acknowledgement (default 15.0.2000)
  --journal FILE       append one line per received login, batch, transaction request, attention and disconnect
  --kerberos DIR       write a krb5.conf and a credential cache into DIR with which FreeTDS can make an integrated
                       login (Trusted_Connection=Yes) to this server without a KDC, and print the two environment
                       settings the client needs after the first line
  --help               this text
Runs until SIGINT or SIGTERM.
)";

// Parses NAME[:outcome][@MILLIS] from the right. Given "sales:drop@2500", the duration becomes
// 2500 ms, the outcome DropConnection and the name "sales".
DatabaseBehaviour parseDatabase(std::string text) {
    DatabaseBehaviour db;
    // The part after the last "@" is taken only when it is all digits, so "a@x" stays whole as the
    // name. A digit run too long for `stoll` throws, and `main` reports it.
    if (auto at = text.rfind('@'); at != std::string::npos && at + 1 < text.size() &&
                                   text.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        db.duration = std::chrono::milliseconds(std::stoll(text.substr(at + 1)));
        text.resize(at);
    }
    const std::pair<const char*, DatabaseBehaviour::Outcome> outcomes[] = {
        {":ok", DatabaseBehaviour::Outcome::Succeed},
        {":unwritable", DatabaseBehaviour::Outcome::UnwritableDirectory},
        {":drop", DatabaseBehaviour::Outcome::DropConnection}};
    // The first matching suffix wins. An unknown suffix such as ":foo" stays in the name with the
    // default outcome.
    for (const auto& [suffix, outcome] : outcomes)
        if (text.ends_with(suffix)) {
            db.outcome = outcome;
            text.resize(text.size() - std::string(suffix).size());
            break;
        }
    db.name = text;
    return db;
}

/// Makes a journal value fit on one line.
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : std::string(1, c);
    return out;
}

std::string journalLine(const JournalEntry& e) {
    const std::string number = " " + std::to_string(e.connection);
    auto login = [&](const char* word) {
        // Every value other than None and LoginOnly is written as "session".
        const char* encryption = e.encryption == Encryption::None        ? "none"
                                 : e.encryption == Encryption::LoginOnly ? "login"
                                                                         : "session";
        return word + number + " user=" + oneLine(e.text) + " password=" + oneLine(e.password) +
               " database=" + oneLine(e.database) + " encryption=" + encryption;
    };
    switch (e.kind) {
    case JournalEntry::Kind::PreLogin:
        return "PRELOGIN" + number + " encryption=" + e.text;
    case JournalEntry::Kind::Handshake:
        return "TLS" + number + " " + e.text;
    case JournalEntry::Kind::HandshakeFailed:
        return "TLS-FAILED" + number + " " + oneLine(e.text);
    case JournalEntry::Kind::Login:
        return login("LOGIN");
    case JournalEntry::Kind::LoginFailed:
        return login("LOGIN-FAILED");
    case JournalEntry::Kind::Batch:
        return "BATCH" + number + " " + oneLine(e.text);
    case JournalEntry::Kind::TransactionRequest:
        return "TRANSACTION" + number + " " + e.text;
    case JournalEntry::Kind::Attention:
        return "ATTENTION" + number;
    case JournalEntry::Kind::Disconnect:
        return "DISCONNECT" + number;
    }
    // Reached only for a kind value that none of the cases names.
    return {};
}

int fail(const std::string& message) {
    std::cerr << "corvessa-standin: " << message << "\n" << Usage;
    // Exit status 2 marks bad arguments; runtime failures below return 1.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Config config;
    // Defaults to 1433 unless `--port` overrides it.
    config.port = 1433;
    std::string journalPath, kerberosDirectory, certificateFile, keyFile, authorityFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument. When none is left it throws, and the catch below turns that
        // into a usage error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--help") {
                std::cout << Usage;
                return 0;
            } else if (arg == "--listen") {
                config.listenAddress = value();
            } else if (arg == "--port") {
                // `stoi` throws on text that is not a number, which lands in the same catch.
                const int port = std::stoi(value());
                if (port < 0 || port > 65535)
                    throw std::invalid_argument("port out of range");
                config.port = static_cast<std::uint16_t>(port);
            } else if (arg == "--database") {
                config.databases.push_back(parseDatabase(value()));
            } else if (arg == "--login") {
                const std::string login = value();
                // Splits at the first colon, so the password may itself contain colons.
                const auto colon = login.find(':');
                if (colon == std::string::npos)
                    throw std::invalid_argument("--login needs USER:PASSWORD");
                config.logins.push_back({login.substr(0, colon), login.substr(colon + 1)});
            } else if (arg == "--no-integrated") {
                config.acceptIntegrated = false;
            } else if (arg == "--silent") {
                config.silentLogin = true;
            } else if (arg == "--encryption") {
                const std::string mode = value();
                if (mode == "none")
                    config.encryption = Encryption::None;
                else if (mode == "login")
                    config.encryption = Encryption::LoginOnly;
                else if (mode == "session")
                    config.encryption = Encryption::WholeSession;
                else
                    throw std::invalid_argument("--encryption is none, login or session");
            } else if (arg == "--cert") {
                certificateFile = value();
            } else if (arg == "--key") {
                keyFile = value();
            } else if (arg == "--write-ca") {
                authorityFile = value();
            } else if (arg == "--server-version") {
                config.serverVersion = value();
            } else if (arg == "--journal") {
                journalPath = value();
            } else if (arg == "--kerberos") {
                kerberosDirectory = value();
            } else {
                // An unknown option stops parsing at once, with the usage text.
                return fail("unknown option " + arg);
            }
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

    // `--cert` and `--key` must be given together or not at all.
    if (certificateFile.empty() != keyFile.empty())
        return fail("--cert and --key go together");
    // The test authority signs only the generated certificate, so writing it next to a supplied
    // certificate is refused.
    if (!authorityFile.empty() && !certificateFile.empty())
        return fail("--write-ca writes the test authority, which signs only the certificate made without --cert");
    try {
        // Files are read and written before the server starts, so a missing file is reported with
        // the usage text and exit status 2.
        if (!certificateFile.empty()) {
            config.certificatePem = readTextFile(certificateFile);
            config.keyPem = readTextFile(keyFile);
        }
        if (!authorityFile.empty())
            writeTextFile(authorityFile, testAuthority().certificatePem());
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::ofstream journal;
    if (!journalPath.empty()) {
        journal.open(journalPath, std::ios::app | std::ios::binary);
        if (!journal)
            return fail("cannot open journal file " + journalPath);
        // The sink writes to `journal` by reference, which outlives the server declared further
        // down. `std::endl` flushes every line, so the file is current while the server runs.
        config.journalSink = [&journal](const JournalEntry& e) { journal << journalLine(e) << std::endl; };
    }

    // The server threads inherit this mask, so only the wait below receives the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server exists, so its threads inherit the mask and only `sigwait` below
    // receives SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        StandInServer server(config);
        // Printed first, with the bound port, which the system picks when `--port 0` was given.
        std::cout << "listening on " << config.listenAddress << ":" << server.port() << std::endl;
        if (!kerberosDirectory.empty()) {
            // Written after the server starts so the files can carry its real port.
            const auto files = writeKerberosFiles(std::filesystem::absolute(kerberosDirectory), server.port());
            std::cout << "KRB5_CONFIG=" << files.config.string() << "\nKRB5CCNAME=FILE:" << files.cache.string()
                      << std::endl;
        }
        int received = 0;
        // Blocks until SIGINT or SIGTERM. Leaving the try block then destroys the server before
        // `main` returns.
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        // Failures while starting, such as a PEM text the context rejects, end with exit status 1.
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
