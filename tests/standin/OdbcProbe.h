#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sql.h>
#include <sqlext.h>

/// A minimal ODBC client for the stand-in's tests: the real FreeTDS driver through unixODBC, W API only.
namespace corvessa::standin::test {

/// One diagnostic record.
struct Diagnostic {
    std::string state;
    long native = 0;
    std::string text;
};

/// The return code of one ODBC call and the diagnostics it left.
struct Step {
    SQLRETURN rc = SQL_ERROR;
    std::vector<Diagnostic> diagnostics;
    bool ok() const { return SQL_SUCCEEDED(rc); }
};

/// Every native number in the steps, in order.
std::vector<long> natives(const std::vector<Step>& steps);

/// One connection, with at most one statement at a time.
class OdbcProbe {
public:
    OdbcProbe();
    ~OdbcProbe();
    OdbcProbe(const OdbcProbe&) = delete;
    OdbcProbe& operator=(const OdbcProbe&) = delete;

    /// Connects to 127.0.0.1:port with TDS 7.4 and a 5-second login time-out; `login` is appended to the connection
    /// string ("UID=sa;PWD=secret", "Trusted_Connection=Yes", ...).
    Step connect(std::uint16_t port, const std::string& login);
    Step execute(const std::string& sql);          ///< SQLExecDirectW on a new statement; results stay pending
    Step moreResults();                            ///< SQLMoreResults on the current statement
    std::vector<Step> run(const std::string& sql); ///< execute, then SQLMoreResults until SQL_NO_DATA or failure
    std::vector<std::string> fetchColumn();        ///< fetches every row of the current result, column 1 as UTF-8 text
    void freeStatement();                          ///< SQLFreeHandle: cancels whatever is still pending
    std::string serverVersion();                   ///< SQLGetInfo(SQL_DBMS_VER): the version of the server's LOGINACK
    SQLULEN columnSize(SQLUSMALLINT column);       ///< SQLDescribeCol's size of a column of the current result
    Step setAutocommit(bool on);
    Step endTransaction(bool commit); ///< SQLEndTran

private:
    Step step(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle);
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool connected_ = false;
};

} // namespace corvessa::standin::test
