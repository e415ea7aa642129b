#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

/// The login kinds of the settings ("1" and "2").
enum class LoginKind { Integrated, SqlServer };

/// The connection string of a login, in the form the settings have always described it:
///   integrated: "Provider=SQLOLEDB;Integrated Security=SSPI;Data Source=<ServerIP>"
///   SQL Server: "Provider=SQLOLEDB;Persist Security Info=False;User ID=<UserID>;Password=<Password>;Data Source=<ServerIP>"
/// Values are inserted as typed. The driver connection is derived from it by odbcConnectionString.
std::string BuildConnectionString(LoginKind kind, std::string_view ServerIP, std::string_view UserID,
                                  std::string_view Password);

/// Derives the DSN-less FreeTDS connection string from a string made by BuildConnectionString: the driver library
/// by path, TDS_Version=7.4, Encryption=request, the server as "host", "host\instance" or "host,port", and the
/// values quoted so that ";", "=" or quotes can never change which login is used. Throws ConvertError for a value
/// the driver cannot carry (FreeTDS 1.3 cannot express "};" inside a value).
std::u16string odbcConnectionString(std::string_view connectionString);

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

    /// Connects, waiting at most the 15-second login time-out. Does nothing when already connected.
    /// Throws DataError when the server cannot be reached or refuses the login.
    void open();
    /// Disconnects (closing the query first). Never throws; does nothing when not connected.
    void close();
    bool connected() const;

    /// The bracket around each backup statement. SQL Server refuses BACKUP inside a transaction, so the bracket
    /// opens no server transaction: beginTrans only demands a live connection (throws DataError otherwise),
    /// commitTrans and rollbackTrans check the same and change nothing on the server.
    void beginTrans();
    void commitTrans();
    void rollbackTrans();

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
    /// message until the server has finished (never cancelling it early). Throws DataError, with the first error's
    /// native number, when the server reported any error.
    void execSql();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvessa
