#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvessa::standin {

/// How one database of the stand-in answers a BACKUP DATABASE statement.
struct DatabaseBehaviour {
    enum class Outcome {
        Succeed, ///< progress 3211 at each STATS step, 4035 and 3014 at the end; a backup set is appended to the file
        UnwritableDirectory, ///< 3201 + 3013, as when the server cannot open the backup device
        DropConnection,      ///< closes the socket half-way (after "50 percent processed." when STATS asks for it); the
                             ///< file stays unchanged
    };
    std::string name; ///< UTF-8; names differing only in letter case are different databases
    Outcome outcome = Outcome::Succeed;
    std::chrono::milliseconds duration{0}; ///< how long the whole backup takes, spread evenly over its course
};

/// One SQL Server login the stand-in accepts.
struct Login {
    std::string user;
    std::string password;
};

/// How much of a connection travels in TLS. For the server: what it offers in the PRELOGIN exchange, as SQL Server's
/// settings decide it. For a journal entry: how that connection's login arrived.
enum class Encryption {
    None,         ///< no certificate (ENCRYPT_NOT_SUP): all in clear text; a client that requires TLS gives up
    LoginOnly,    ///< a certificate, encryption not forced (SQL Server's default): the login packet alone travels in
                  ///< TLS, unless the client asks for the whole session
    WholeSession, ///< encryption forced: the whole session in TLS, whatever the client asked
};

/// One entry of the journal of everything the stand-in received.
struct JournalEntry {
    enum class Kind {
        PreLogin,        ///< text: the client's ENCRYPTION option: "off", "on", "not supported" or "required"
        Handshake,       ///< a completed TLS handshake; text: the protocol ("TLSv1.2")
        HandshakeFailed, ///< text: why the handshake did not complete; no login follows
        Login,
        LoginFailed,
        Batch,
        TransactionRequest,
        Attention,
        Disconnect
    };
    Kind kind;
    int connection = 0; ///< 1-based number of the TCP connection
    std::string
        text; ///< Login: user name; Batch: the SQL text (UTF-8); TransactionRequest: "begin", "commit", "rollback"
    std::string password;      ///< Login and LoginFailed: the password as received (decoded)
    std::string database;      ///< Login: the database named in LOGIN7, if any
    bool integrated = false;   ///< Login and LoginFailed: an integrated login (it carries a security token)
    std::size_t sspiBytes = 0; ///< Login and LoginFailed: size of the security token in LOGIN7 (Kerberos AP-REQ)
    Encryption encryption = Encryption::None; ///< Login and LoginFailed: how the login arrived and the session goes on
};

/// Configuration of a stand-in server.
struct Config {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;                   ///< 0 picks a free port
    std::vector<DatabaseBehaviour> databases; ///< the catalogue in server order; "master" (dbid 1) is implicit
    std::vector<Login> logins;                ///< accepted SQL Server logins
    bool acceptIntegrated = true;             ///< accept integrated logins (those that carry a Kerberos token)
    bool silentLogin = false;                 ///< accept TCP but never answer the pre-login
    Encryption encryption = Encryption::LoginOnly;
    /// The server's certificate (its chain may follow it) and private key, PEM. Empty: defaultServerCredentials(),
    /// issued by testAuthority() for "localhost".
    std::string certificatePem, keyPem;
    std::string serverVersion = "15.0.2000"; ///< "major.minor.build", sent in PRELOGIN and LOGINACK
    /// Called with each journal entry as it is recorded, in journal order, on a server thread (the journal lock is
    /// held: do not call back into the server). Lets a host write the journal out as it grows.
    std::function<void(const JournalEntry&)> journalSink;
};

/// A TDS 7.4 server that behaves like SQL Server for everything the program sends.
/// It runs on its own threads inside the calling process, so tests need no server process. It listens from
/// construction; stop and start play a server restart.
class StandInServer {
public:
    /// Throws std::invalid_argument for a configuration SQL Server could not have (a database name that is not a
    /// sysname, a bad version) and std::runtime_error when it cannot listen or use the certificate.
    explicit StandInServer(Config config);
    ~StandInServer(); ///< stops listening and closes every connection

    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    /// Stops as SQL Server does when its service stops: it no longer listens, and every connection is closed, a
    /// backup under way included (its file stays unchanged). The journal is kept. Does nothing when stopped.
    void stop();
    /// Listens again on the same port, as a restarted server (the listener reuses the address, so connections
    /// still in TIME_WAIT do not stand in the way). Does nothing when running; throws when the port cannot be had.
    void start();
    bool running() const;

    std::uint16_t port() const;                ///< the port, also while stopped
    std::vector<JournalEntry> journal() const; ///< a copy, in arrival order
    void clearJournal();
    /// Waits (bounded by timeout) until the journal holds an entry of this kind with this text (an empty text matches
    /// any entry of the kind); for tests that must see a disconnect or attention that arrives asynchronously.
    bool waitFor(JournalEntry::Kind kind, const std::string& text, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// One backup set as the stand-in appends it to a backup file.
struct BackupSet {
    std::string database; ///< the database backed up
    std::string name;     ///< the NAME option of the statement (empty when not given)
    std::size_t payloadBytes = 0;
};

/// Reads the backup sets of a file the stand-in wrote, in file order. A missing file has none; a file with bytes
/// that are not backup sets yields those read up to that point.
std::vector<BackupSet> readBackupSets(const std::filesystem::path& file);

/// Files that let FreeTDS make an integrated (Kerberos) login to a stand-in without a KDC: a krb5.conf that names a
/// realm, and a credential cache that already holds a service ticket for MSSQLSvc/HOST:PORT, so the driver builds
/// its AP-REQ token from the cache. The ticket is not real and the stand-in does not check it. Point the client at
/// them with KRB5_CONFIG=config and KRB5CCNAME=FILE:cache before connecting with Trusted_Connection=Yes.
struct KerberosFiles {
    std::filesystem::path config;
    std::filesystem::path cache;
};
KerberosFiles writeKerberosFiles(const std::filesystem::path& directory, std::uint16_t port,
                                 const std::string& host = "127.0.0.1", const std::string& user = "alice");

} // namespace corvessa::standin
