#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

namespace odbc {
struct Diagnostic;
}

/// How long a connection attempt may wait for the server.
inline constexpr int LoginTimeoutSeconds = 15;
/// The client time-out of queries that return rows (the catalogue); statements run without one.
inline constexpr int QueryTimeoutSeconds = 30;

/// The catalogue query: every database of the server except master (dbid 1), in the server's order.
inline constexpr const char* CatalogueQuery = "select name from master.dbo.sysdatabases where dbid>1";

/// The login kinds of the settings ("1" and "2").
enum class LoginKind { Integrated, SqlServer };

/// The connection string of a login, in the form the settings have always described it:
///   integrated: "Provider=SQLOLEDB;Integrated Security=SSPI;Data Source=<ServerIP>"
///   SQL Server: "Provider=SQLOLEDB;Persist Security Info=False;User ID=<UserID>;Password=<Password>;Data
///   Source=<ServerIP>"
/// Ordinary values are inserted as typed. A value holding ";", "=", a quote, or blanks at either end is quoted the
/// OLE DB way, so that it can never add or change a key: enclosed in double quotes, or in single quotes when it holds
/// a double quote, and with doubled double quotes when it holds both kinds. The driver connection is derived from it
/// by odbcConnectionString.
std::string BuildConnectionString(LoginKind kind, std::string_view ServerIP, std::string_view UserID,
                                  std::string_view Password);

/// How connections are protected, from the settings' [dbclient] Encrypt and CAFile.
struct EncryptionSettings {
    /// Encrypt=require (the default): the whole session runs in TLS, and a server that cannot encrypt is refused
    /// before any login is sent. Encrypt=request (false): encrypt when the server can, else talk in clear text.
    bool require = true;
    /// CAFile: a PEM file of trusted authorities. When set, the server's certificate chain is verified against it
    /// and its names against the server address; when empty the session is encrypted but the certificate is not
    /// verified.
    std::string caFile;
};

/// Reads Encrypt and CAFile as the settings hold them. Encrypt is "require" (also when empty) or "request", in any
/// letter case; CAFile is empty or the full path of a readable file holding PEM certificates. Any other value is a
/// ConvertError whose message tells the operator what to change: a value the program does not know is never taken
/// for another.
EncryptionSettings encryptionSettings(std::string_view Encrypt, std::string_view CAFile);

/// Derives the FreeTDS connection string from a string made by BuildConnectionString: the driver as findDriver finds
/// it (by path where it can), TDS_Version=7.4, Encryption=require or request, the server as "host" (port 1433),
/// "host\instance" or "host,port"
/// ("." and "(local)" name this machine), and every value braced so that ";", "=" or quotes can never change which
/// login is used. With a CA file the server goes instead as Servername= of a section of the process's own
/// freetds.conf (FreeTDS verifies certificates only then; see freeTdsSection), which names the host exactly as the
/// address does, so the address must be a name the certificate carries. The integrated login becomes
/// Trusted_Connection=Yes: FreeTDS then logs in with Kerberos (GSSAPI), which needs a ticket from kinit. Throws
/// ConvertError for a string that does not parse, for an empty server address, for a SQL Server login with an
/// empty name (FreeTDS would silently try Kerberos instead), and for a value the driver cannot carry (FreeTDS 1.3
/// cannot express "};" inside a braced value, and reads "}}" there differently from later versions); throws DataError
/// when the driver is not installed.
std::u16string odbcConnectionString(std::string_view connectionString, const EncryptionSettings& encryption = {});

/// Why a connection attempt failed, in the operator's words, when encryption is to blame: FreeTDS then reports only
/// 20002 "Adaptive Server connection failed", so our own TLS probe asks the server again (see probeTls). Empty when
/// the records show another failure, when encryption was neither required nor verified, or when the probe finds
/// nothing to blame.
std::string encryptionFailure(std::string_view connectionString, const EncryptionSettings& encryption,
                              const std::vector<odbc::Diagnostic>& records);

/// Added to the reason of a failed integrated login that the driver gave up before sending it: FreeTDS then says
/// only "Unable to connect", and the usual cause is a missing Kerberos ticket.
inline constexpr const char* KerberosHint =
    "Windows integrated login needs a Kerberos ticket for the server: run kinit first";

/// True when a driver connection string made by odbcConnectionString asks for an integrated (Kerberos) login.
bool integratedLogin(std::u16string_view driverString);

/// The session through which all SQL passes: one connection and one query on it, as the window owns them for its
/// whole life. The connection stays open when the query is closed. Every failure raises DataError with the
/// server's native message number and text.
class ServerSession {
public:
    ServerSession();
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // --- the connection ---

    /// Sets the connection string (a BuildConnectionString text) used by the next open.
    void setConnectionString(std::string connectionString);
    const std::string& connectionString() const;
    /// Sets how the next open protects the connection, from the settings' Encrypt and CAFile as they stand (see
    /// encryptionSettings; the default: encryption required, certificate not verified). A value that cannot be used
    /// fails the next open.
    void setEncryption(std::string Encrypt, std::string CAFile);

    /// Connects, waiting at most the 15-second login time-out. Does nothing when already connected.
    /// Throws DataError when the server cannot be reached or refuses the login, ConvertError when the connection
    /// string cannot be turned into a driver connection (see odbcConnectionString).
    void open();
    /// Why the last open failed, in the operator's words, when the program can tell: a setting it cannot use, or
    /// the server's encryption (see encryptionFailure). Empty after a successful open and for other failures.
    const std::string& openFailure() const;
    /// Disconnects (closing the query first). Never throws; does nothing when not connected.
    void close();
    bool connected() const;

    // --- the query ---

    /// Replaces the SQL text. Connects first when not connected; a failure to connect here is ignored (the next
    /// step that needs the connection reports it).
    void setSql(std::string text);
    const std::string& sql() const;

    /// Runs the SQL text under the 30-second command time-out and fetches its rows. Connects first when needed.
    void openQuery();
    /// True when there is no current row (no rows, or past the last).
    bool eof() const;
    void next();
    /// The current row's column of that name, as text (empty for NULL). Throws DataError for an unknown column.
    std::string fieldByName(std::string_view column) const;
    /// Drops the rows. Never throws.
    void closeQuery();

    /// Runs the SQL text as a statement that returns no rows, with no client time-out, and reads every result and
    /// message until the server has finished (never cancelling it early). Connects first when needed. Throws
    /// DataError, with the first error's native number, when the server reported any error. After a communication
    /// failure the connection is dropped, so that the next use connects again.
    void execSql();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Runs the catalogue query and returns the "name" of every row, in the server's order. Connects first when
/// needed; throws the data layer's error on failure. The query is closed again; the connection stays open.
std::vector<std::string> readCatalogue(ServerSession& session);

} // namespace corvessa
