#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::odbc {

/// A thin RAII layer over the wide (UTF-16) ODBC API. Text crosses it as UTF-8 on our side and as char16_t buffers
/// cast to SQLWCHAR on the driver's side; wchar_t is never used, since it is four bytes on Linux while unixODBC's
/// SQLWCHAR is two. Every failure becomes a DataError built from the handle's diagnostic records.

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be UTF-16 (do not define SQL_WCHART_CONVERT)");

/// UTF-8 to UTF-16; an invalid byte sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
/// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view utf16);

/// One diagnostic record of a handle.
struct Diagnostic {
    std::string sqlState;
    long nativeError = 0;
    std::string text;
    /// Informational records (class 01, e.g. "10 percent processed.") are not errors.
    bool isError() const { return sqlState.rfind("01", 0) != 0; }
    /// True for a record the driver raised itself rather than passed on from the server: native number 0, or one
    /// of FreeTDS's own numbers (20000 to 20999, e.g. 20009 "Unable to connect", 20017 "Unexpected EOF"). Neither
    /// login nor BACKUP messages of SQL Server use that range.
    bool fromDriver() const { return nativeError == 0 || (nativeError >= 20000 && nativeError < 21000); }
    /// The text without the driver's bracketed prefixes ("[FreeTDS][SQL Server]").
    std::string plainText() const;
};

/// All diagnostic records the last call left on the handle, in order.
std::vector<Diagnostic> readDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);

/// The DataError for a failed call: the first error record's native number and SQLSTATE, and the texts of all
/// error records (of all records when none is an error) joined, after `what`.
[[noreturn]] void throwDataError(std::string_view what, const std::vector<Diagnostic>& diagnostics);

/// True when the records say the link to the server is gone (08S01), so the connection must be rebuilt.
bool communicationFailed(const std::vector<Diagnostic>& diagnostics);

/// True when the records of a failed connection attempt say the server could not be reached: nothing answered
/// or listened, the login timed out, the link broke, or the host name did not resolve, and no message came from
/// the server itself. Such an attempt may succeed when repeated. A login the server refused (18456 and the other
/// login errors) and a failure the driver raised before it sent the login (no Kerberos ticket, a TLS handshake it
/// rejected) are not: repeating them changes nothing, and repeated failed logins can lock an account.
bool serverUnreachable(const std::vector<Diagnostic>& diagnostics);

/// An owned ODBC handle of one type; freed on destruction.
class Handle {
public:
    Handle() = default;
    /// Allocates a handle of `type` under `parent` (SQL_NULL_HANDLE for an environment). Throws DataError.
    Handle(SQLSMALLINT type, SQLHANDLE parent);
    ~Handle();
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    SQLHANDLE get() const { return handle_; }
    SQLSMALLINT type() const { return type_; }
    std::vector<Diagnostic> diagnostics() const { return readDiagnostics(type_, handle_); }
    /// Throws DataError from this handle's records when `rc` is SQL_ERROR or SQL_INVALID_HANDLE; else returns rc.
    SQLRETURN check(SQLRETURN rc, std::string_view what) const;

private:
    void reset() noexcept;
    SQLSMALLINT type_ = 0;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

/// The ODBC 3 environment every connection hangs from.
class Environment {
public:
    Environment();
    SQLHANDLE get() const { return handle_.get(); }

private:
    Handle handle_;
};

/// One connection. Autocommit is left at the ODBC default (on) and never changed: FreeTDS's manual-commit mode
/// opens a server transaction at once, inside which SQL Server refuses BACKUP.
class Connection {
public:
    /// Connects with SQLDriverConnectW (no prompt) under the given login time-out. Throws DataError.
    Connection(const Environment& environment, std::u16string_view connectionString, SQLUINTEGER loginTimeoutSeconds);
    /// Allocates the connection handle without connecting; see connect.
    explicit Connection(const Environment& environment);
    ~Connection(); ///< disconnects
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Connects as the throwing constructor does, but returns the records of a failed attempt instead of throwing,
    /// so that the caller can tell an unreachable server from a refused login (serverUnreachable). Empty on success.
    std::vector<Diagnostic> connect(std::u16string_view connectionString, SQLUINTEGER loginTimeoutSeconds);

    SQLHANDLE get() const { return handle_.get(); }
    /// True when the driver knows the link is gone (SQL_ATTR_CONNECTION_DEAD). FreeTDS reads only what the last
    /// call found, so this is worth asking after every call, not before one.
    bool dead() const;

private:
    Handle handle_;
    bool connected_ = false;
};

/// A result: the column names and every row's values (nothing for NULL), fetched into memory, row after row in
/// one flat list.
struct Rows {
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> values;
    std::size_t rowCount() const { return columns.empty() ? 0 : values.size() / columns.size(); }
    const std::optional<std::string>& value(std::size_t row, std::size_t column) const {
        return values[row * columns.size() + column];
    }
};

/// What a statement produced besides rows: every diagnostic record of every step, in order.
struct Outcome {
    std::vector<Diagnostic> messages;
    bool failed = false;   ///< some call returned SQL_ERROR
    bool linkLost = false; ///< the link to the server died during the statement; the connection is of no more use
};

/// One statement on a connection. It is run to completion before it is freed: freeing a statement with results
/// still pending makes the driver send an attention, which cancels the request (and aborts a BACKUP) on the server.
class Statement {
public:
    explicit Statement(const Connection& connection);

    /// SQL_ATTR_QUERY_TIMEOUT; FreeTDS applies it to each wait for network data, 0 waits for ever.
    void setQueryTimeout(SQLULEN seconds);

    /// Runs `sql` with SQLExecDirectW, fetches the rows of the first result (when `rows` is given), and then calls
    /// SQLMoreResults until SQL_NO_DATA, reading the diagnostics after every call. Stops early only when the
    /// connection is gone or the driver can report nothing more. The link is tested after every call, whatever it
    /// returned: when the server vanishes mid-BACKUP, FreeTDS answers the waiting SQLMoreResults with
    /// SQL_SUCCESS_WITH_INFO and "Unexpected EOF from the server", which looks like one more progress message.
    Outcome run(std::string_view sql, Rows* rows = nullptr);

private:
    /// Values up to this many characters (the columns' display size) are fetched in blocks into bound buffers;
    /// wider ones row by row, in pieces.
    static constexpr SQLLEN MaxBoundCharacters = 4000;
    void fetchAll(Rows& rows, Outcome& outcome);
    void fetchBound(Rows& rows, Outcome& outcome, std::size_t columns, std::size_t width);
    void fetchEach(Rows& rows, Outcome& outcome, SQLSMALLINT count);
    bool collect(SQLRETURN rc, Outcome& outcome);
    Handle handle_;
    const Connection& connection_;
};

} // namespace corvessa::odbc
