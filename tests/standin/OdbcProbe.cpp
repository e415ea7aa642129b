#include "tests/standin/OdbcProbe.h"

#include "tests/standin/Wire.h"

namespace corvessa::standin::test {

namespace {

std::u16string wide(const std::string& utf8) {
    return wire::utf8ToUtf16(utf8);
}
// The pointer aliases the string's own buffer, so the u16string must outlive the ODBC call that
// reads it.
SQLWCHAR* w(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

} // namespace

// Collects the native numbers of all steps, in step order and, within a step, in record order.
std::vector<long> natives(const std::vector<Step>& steps) {
    std::vector<long> out;
    for (const auto& s : steps)
        for (const auto& d : s.diagnostics)
            out.push_back(d.native);
    return out;
}

// Return codes are not checked here. A failed allocation shows up in the steps of later calls.
OdbcProbe::OdbcProbe() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
}

// Handles are released child first: the statement, then the session if connect succeeded, then the
// connection, then the environment.
OdbcProbe::~OdbcProbe() {
    freeStatement();
    if (connected_)
        SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

Step OdbcProbe::step(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
    Step s{rc, {}};
    // Diagnostic record numbers start at 1. The loop ends at the first number for which
    // SQLGetDiagRecW does not succeed, normally SQL_NO_DATA past the last record. Message text is
    // read into 1024 UTF-16 units.
    for (SQLSMALLINT i = 1;; ++i) {
        char16_t state[6] = {}, text[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, i, reinterpret_cast<SQLWCHAR*>(state), &native,
                                          reinterpret_cast<SQLWCHAR*>(text), 1024, &length)))
            break;
        s.diagnostics.push_back({wire::utf16ToUtf8(state), native, wire::utf16ToUtf8(text)});
    }
    return s;
}

Step OdbcProbe::connect(std::uint16_t port, const std::string& login) {
    // The login time-out must be set before SQLDriverConnectW for it to apply to this connection.
    SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    auto text = wide("DRIVER=/usr/lib/" CORVESSA_LIBRARY_ARCHITECTURE "/odbc/libtdsodbc.so;Server=127.0.0.1;Port=" +
                     std::to_string(port) + ";TDS_Version=7.4;" + login);
    // The length is counted in UTF-16 units, the unit the W API expects.
    SQLRETURN rc = SQLDriverConnectW(dbc_, nullptr, w(text), static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
    // Remembered so that the destructor disconnects only a session that was actually opened.
    connected_ = SQL_SUCCEEDED(rc);
    return step(rc, SQL_HANDLE_DBC, dbc_);
}

Step OdbcProbe::execute(const std::string& sql) {
    freeStatement();
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
    auto text = wide(sql);
    return step(SQLExecDirectW(stmt_, w(text), static_cast<SQLINTEGER>(text.size())), SQL_HANDLE_STMT, stmt_);
}

Step OdbcProbe::moreResults() {
    return step(SQLMoreResults(stmt_), SQL_HANDLE_STMT, stmt_);
}

std::vector<Step> OdbcProbe::run(const std::string& sql) {
    std::vector<Step> steps{execute(sql)};
    // The loop goes on through SQL_ERROR and other codes. It stops only on SQL_NO_DATA, on
    // SQL_INVALID_HANDLE, or once 100 steps are collected.
    while (steps.back().rc != SQL_NO_DATA && steps.back().rc != SQL_INVALID_HANDLE && steps.size() < 100)
        steps.push_back(moreResults());
    return steps;
}

std::vector<std::string> OdbcProbe::fetchColumn() {
    std::vector<std::string> rows;
    while (SQL_SUCCEEDED(SQLFetch(stmt_))) {
        char16_t value[512] = {};
        SQLLEN bytes = 0;
        // The indicator comes back in bytes, so it is halved into UTF-16 units. SQL_NULL_DATA
        // marks a NULL, shown as "<null>".
        SQLGetData(stmt_, 1, SQL_C_WCHAR, value, sizeof value, &bytes);
        rows.push_back(bytes == SQL_NULL_DATA ? "<null>" : wire::utf16ToUtf8(std::u16string_view(value, bytes / 2)));
    }
    return rows;
}

std::string OdbcProbe::serverVersion() {
    char16_t text[64] = {};
    SQLSMALLINT bytes = 0;
    // The buffer size and the returned length are both in bytes, hence the halving.
    SQLGetInfoW(dbc_, SQL_DBMS_VER, text, sizeof text, &bytes);
    return wire::utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(bytes) / 2));
}

SQLULEN OdbcProbe::columnSize(SQLUSMALLINT column) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    // The name, type, digits and nullability are read but discarded; only the size is returned.
    SQLDescribeColW(stmt_, column, name, 256, &nameLength, &type, &size, &digits, &nullable);
    return size;
}

void OdbcProbe::freeStatement() {
    if (stmt_ != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
}

Step OdbcProbe::setAutocommit(bool on) {
    return step(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
                SQL_HANDLE_DBC, dbc_);
}

Step OdbcProbe::endTransaction(bool commit) {
    return step(SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK), SQL_HANDLE_DBC, dbc_);
}

} // namespace corvessa::standin::test
