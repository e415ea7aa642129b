/*
 * Converts text between UTF-8 and UTF-16, reads ODBC diagnostic records and turns failed calls
 * into DataError, and wraps ODBC handles so each is freed when its owner goes. Control flows from
 * an Environment, which selects ODBC 3, to a Connection, which connects under a login time-out and
 * can return the failure records instead of throwing. It then reaches a Statement, whose run
 * executes SQL, fetches the first result and reads the remaining results. Every driver return code
 * of a run passes through collect, which gathers the records into the Outcome and decides whether
 * more results can be read. A Statement holds a reference to its Connection, so the connection
 * must outlive it.
 */
#include "engine/Odbc.h"

#include "core/Errors.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

namespace corvessa::odbc {

namespace {

// Reinterprets the string's buffer in place, relying on the header's check that SQLWCHAR and
// char16_t have one size; the pointer lasts only until the string reallocates.
SQLWCHAR* wide(std::u16string& text) {
    return reinterpret_cast<SQLWCHAR*>(text.data());
}

// Encodes one code point as one to four bytes; for example U+00E9 gives 0xC0|0x03 = C3 and
// 0x80|0x29 = A9. toUtf8 replaces surrogates before calling, so none arrive here.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

constexpr char32_t Replacement = 0xFFFD;

} // namespace

// Each input byte yields at most one UTF-16 unit, and a four-byte sequence yields two, so
// reserving the byte count always suffices.
std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // A continuation byte (10xxxxxx) or a lead of F8 and above gets length 0 and is replaced
        // below.
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= utf8.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Rejects overlong forms by the smallest value each length may encode: C0 80 decodes to 0,
        // below 0x80, and becomes U+FFFD, as do values above U+10FFFF and the surrogate range.
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            out.push_back(static_cast<char16_t>(Replacement));
            // Only the lead byte is consumed on failure, so the next bytes are decoded afresh. For
            // "E2 28 A1", E2 fails at 0x28 and gives U+FFFD, then "(" is decoded, then A1 gives
            // U+FFFD.
            ++i;
            continue;
        }
        // Splits a supplementary code point into a surrogate pair. For U+1F600 the offset is
        // 0xF600; 0xF600>>10 = 0x3D gives D83D, and 0xF600&0x3FF = 0x200 gives DE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += length;
    }
    return out;
}

// Copies the leading ASCII run unit for unit and returns at once when the whole text is ASCII. The
// reserve of three bytes per unit covers the worst case, since a pair of units gives only four
// bytes.
std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    std::size_t ascii = 0;
    while (ascii < utf16.size() && utf16[ascii] < 0x80)
        ++ascii;
    out.resize(ascii);
    std::copy(utf16.begin(), utf16.begin() + static_cast<std::ptrdiff_t>(ascii), out.begin());
    if (ascii == utf16.size())
        return out;
    out.reserve(utf16.size() * 3);
    for (std::size_t i = ascii; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // A high surrogate directly followed by a low one is combined and the index steps past the
        // low one; any other surrogate becomes U+FFFD.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = Replacement;
        appendUtf8(out, c);
    }
    return out;
}

// Reads records numbered from 1 until SQLGetDiagRecW stops answering with success, which ends the
// list after the last record. A null handle, as after a failed allocation, gives no records. The
// text buffer is shared by all records and only grows.
std::vector<Diagnostic> readDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<Diagnostic> records;
    if (handle == SQL_NULL_HANDLE)
        return records;
    std::u16string text(1024, u'\0');
    for (SQLSMALLINT number = 1;; ++number) {
        char16_t state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        auto read = [&] {
            return SQLGetDiagRecW(handleType, handle, number, reinterpret_cast<SQLWCHAR*>(state), &native, wide(text),
                                  static_cast<SQLSMALLINT>(text.size()), &length);
        };
        SQLRETURN rc = read();
        // Success with information and a length that fills the buffer mean the text was cut. The
        // buffer is enlarged to the length plus a terminator, and the same record is read again.
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
            text.assign(static_cast<std::size_t>(length) + 1, u'\0');
            rc = read();
        }
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            break;
        // The reported length is clamped to 0 and to the buffer size before slicing. The SQLSTATE
        // is taken as its five characters without the terminator.
        const auto used =
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), text.size());
        records.push_back(
            {toUtf8(std::u16string_view(state, 5)), native, toUtf8(std::u16string_view(text).substr(0, used))});
    }
    return records;
}

// The first pass considers error records only. The second pass runs only when the first found
// none, and then takes every record. For [01000 info, 42000 error], only the 42000 text follows
// `what`, with its native number and state. With no records, the message ends "(the driver gave no
// reason)" with native 0 and an empty state.
void throwDataError(std::string_view what, const std::vector<Diagnostic>& diagnostics) {
    const Diagnostic* first = nullptr;
    std::string joined;
    for (bool errorsOnly : {true, false}) {
        for (const auto& d : diagnostics) {
            if (errorsOnly && !d.isError())
                continue;
            if (!first)
                first = &d;
            joined += (joined.empty() ? "" : " ") + d.text;
        }
        if (first)
            break;
    }
    std::string message(what);
    message += joined.empty() ? " (the driver gave no reason)" : ": " + joined;
    throw DataError(message, first ? first->nativeError : 0, first ? first->sqlState : std::string());
}

// Strips leading bracketed groups one by one: "[FreeTDS][SQL Server]Login failed" becomes "Login
// failed". It stops at a "[" with no closing bracket.
std::string Diagnostic::plainText() const {
    std::string_view rest = text;
    while (rest.size() > 1 && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            break;
        rest.remove_prefix(close + 1);
    }
    return std::string(rest);
}

bool communicationFailed(const std::vector<Diagnostic>& diagnostics) {
    for (const auto& d : diagnostics)
        if (d.sqlState == "08S01")
            return true;
    return false;
}

// Any record from the server decides "false" at once. Otherwise one matching driver record
// suffices, and no records at all give false.
bool serverUnreachable(const std::vector<Diagnostic>& diagnostics) {
    // FreeTDS's numbers for a connection that could not be made or kept: 20003 time-out, 20004 read failed,
    // 20006 write failed, 20009 unable to connect, 20013 unknown host, 20017 unexpected end of the stream.
    static constexpr long network[] = {20003, 20004, 20006, 20009, 20013, 20017};
    bool unreachable = false;
    for (const auto& d : diagnostics) {
        if (!d.fromDriver())
            return false; // the server answered
        unreachable = unreachable || d.sqlState == "08S01" || d.sqlState == "HYT00" ||
                      std::find(std::begin(network), std::end(network), d.nativeError) != std::end(network);
    }
    return unreachable;
}

// On failure the parent's records explain it: a statement's parent is a connection, anything else
// hangs from an environment. For an environment the parent is null, so the message carries no
// driver reason.
Handle::Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    const SQLRETURN rc = SQLAllocHandle(type, parent, &handle_);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        handle_ = SQL_NULL_HANDLE;
        const SQLSMALLINT parentType = type == SQL_HANDLE_STMT ? SQL_HANDLE_DBC : SQL_HANDLE_ENV;
        throwDataError("Cannot allocate an ODBC handle", readDiagnostics(parentType, parent));
    }
}

Handle::~Handle() {
    reset();
}

// The moved-from object keeps a null handle, so its destructor frees nothing.
Handle::Handle(Handle&& other) noexcept : type_(other.type_), handle_(std::exchange(other.handle_, SQLHANDLE{})) {}

// The self-check matters because reset would otherwise free the very handle about to be taken
// back.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        type_ = other.type_;
        handle_ = std::exchange(other.handle_, SQLHANDLE{});
    }
    return *this;
}

// Clearing the member after freeing makes a second reset harmless.
void Handle::reset() noexcept {
    if (handle_ != SQL_NULL_HANDLE)
        SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
}

// Success with information, SQL_NO_DATA and every other code are returned for the caller to judge.
SQLRETURN Handle::check(SQLRETURN rc, std::string_view what) const {
    if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE)
        throwDataError(what, diagnostics());
    return rc;
}

// The ODBC version must be set on the environment before any connection handle is allocated from
// it.
Environment::Environment() : handle_(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
    handle_.check(SQLSetEnvAttr(handle_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  "Cannot select ODBC 3");
}

// Once the delegated constructor finishes, the object counts as built, so a throw here still runs
// the destructor; connected_ is still false then, so no disconnect is attempted.
Connection::Connection(const Environment& environment, std::u16string_view connectionString,
                       SQLUINTEGER loginTimeoutSeconds)
    : Connection(environment) {
    if (auto failure = connect(connectionString, loginTimeoutSeconds); !failure.empty())
        throwDataError("Cannot connect to the server", failure);
}

Connection::Connection(const Environment& environment) : handle_(SQL_HANDLE_DBC, environment.get()) {}

// The length is passed as SQLSMALLINT, hence the SHRT_MAX limit, and the text is copied because
// wide needs a mutable buffer.
std::vector<Diagnostic> Connection::connect(std::u16string_view connectionString, SQLUINTEGER loginTimeoutSeconds) {
    if (connectionString.size() > SHRT_MAX)
        throw DataError("The connection string is too long");
    handle_.check(SQLSetConnectAttrW(handle_.get(), SQL_ATTR_LOGIN_TIMEOUT,
                                     reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(loginTimeoutSeconds)), 0),
                  "Cannot set the login time-out");
    std::u16string text(connectionString);
    SQLSMALLINT outLength = 0;
    const SQLRETURN rc = SQLDriverConnectW(handle_.get(), nullptr, wide(text), static_cast<SQLSMALLINT>(text.size()),
                                           nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
    if (SQL_SUCCEEDED(rc)) {
        connected_ = true;
        return {};
    }
    auto records = handle_.diagnostics();
    // An empty result means success, so a failure without records gets an 08001 record. It has
    // native 0 and no network state, so serverUnreachable judges it reachable and refused.
    if (records.empty())
        records.push_back({"08001", 0, "Unable to connect to data source"});
    return records;
}

// Only a successful connect is undone; the handle itself is freed afterwards by the member's
// destructor.
Connection::~Connection() {
    if (connected_)
        SQLDisconnect(handle_.get());
}

// A failed query of the attribute counts as a live link.
bool Connection::dead() const {
    SQLUINTEGER value = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttrW(handle_.get(), SQL_ATTR_CONNECTION_DEAD, &value, 0, nullptr);
    return (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && value == SQL_CD_TRUE;
}

Statement::Statement(const Connection& connection)
    : handle_(SQL_HANDLE_STMT, connection.get()), connection_(connection) {}

void Statement::setQueryTimeout(SQLULEN seconds) {
    handle_.check(SQLSetStmtAttrW(handle_.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0),
                  "Cannot set the query time-out");
}

// Returns whether more results may be read. Records are read for every code but SQL_SUCCESS; an
// invalid handle stops at once and records nothing. linkLost, once set, stays set. For [HYT00
// error] the records are driver-only, so reading stops. For [42000 error, 01000 info] reading goes
// on while the link lives.
bool Statement::collect(SQLRETURN rc, Outcome& outcome) {
    // A call that returned SQL_SUCCESS left no records.
    auto records = rc == SQL_SUCCESS ? std::vector<Diagnostic>() : handle_.diagnostics();
    if (rc == SQL_INVALID_HANDLE)
        return false;
    // Asked after every call: a link that died answers the call that noticed it with anything, even success with
    // information, and only the connection's state tells.
    outcome.linkLost = outcome.linkLost || communicationFailed(records) || connection_.dead();
    bool more = !outcome.linkLost;
    if (rc == SQL_ERROR) {
        outcome.failed = true;
        // After a server error the driver still has the rest of the batch to read; only a dead link, or an error
        // the driver raised itself (sequence error, time-out already acknowledged), means nothing more can come.
        bool driverOnly = true;
        for (const auto& d : records)
            driverOnly = driverOnly && d.isError() && d.sqlState.rfind("HY", 0) == 0;
        more = more && !records.empty() && !driverOnly;
    }
    outcome.messages.insert(outcome.messages.end(), std::make_move_iterator(records.begin()),
                            std::make_move_iterator(records.end()));
    return more;
}

// The text's length is passed as SQLINTEGER, hence the INT_MAX limit. Rows are fetched only for
// the first result, and only when the execution succeeded. Later results are read for their
// records alone.
Outcome Statement::run(std::string_view sql, Rows* rows) {
    Outcome outcome;
    std::u16string text = toUtf16(sql);
    if (text.size() > INT_MAX)
        throw DataError("The SQL text is too long");
    SQLRETURN rc = SQLExecDirectW(handle_.get(), wide(text), static_cast<SQLINTEGER>(text.size()));
    bool more = collect(rc, outcome);
    if (more && rows && (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO))
        fetchAll(*rows, outcome);
    // A statement that affected nothing also answers SQL_NO_DATA here; only SQLMoreResults' SQL_NO_DATA ends it.
    while (more) {
        rc = SQLMoreResults(handle_.get());
        more = collect(rc, outcome) && rc != SQL_NO_DATA;
    }
    return outcome;
}

// A statement without result columns leaves `rows` untouched. Fetched values are appended to
// rows.values.
void Statement::fetchAll(Rows& rows, Outcome& outcome) {
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(handle_.get(), &count)) || count <= 0)
        return;
    rows.columns.clear();
    SQLLEN widest = 0;
    for (SQLUSMALLINT column = 1; column <= count; ++column) {
        std::u16string name(256, u'\0');
        SQLSMALLINT length = 0;
        SQLColAttributeW(handle_.get(), column, SQL_DESC_NAME, wide(name),
                         static_cast<SQLSMALLINT>(name.size() * sizeof(char16_t)), &length, nullptr);
        name.resize(
            std::min(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)) / sizeof(char16_t), name.size()));
        rows.columns.push_back(toUtf8(name));
        SQLLEN display = 0;
        SQLColAttributeW(handle_.get(), column, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display);
        // An unknown display size (0 or less) forces LONG_MAX, and any later max keeps it, so such
        // a result is fetched piecewise. For sizes 10 and 4000, widest is 4000 and each bound slot
        // has 4001 characters, one for the terminator.
        widest = display <= 0 ? LONG_MAX : std::max(widest, display);
    }
    if (widest <= MaxBoundCharacters)
        fetchBound(rows, outcome, static_cast<std::size_t>(count), static_cast<std::size_t>(widest) + 1);
    else
        fetchEach(rows, outcome, count);
}

void Statement::fetchBound(Rows& rows, Outcome& outcome, std::size_t columns, std::size_t width) {
    // Rows arrive a block at a time into column-wise buffers: one driver call per block instead of one per value.
    const std::size_t block = std::clamp<std::size_t>((1 << 20) / (columns * width * sizeof(char16_t)), 16, 1024);
    // Column c's values fill a stretch of block*width characters starting at c*block*width; row r
    // of it starts r*width further on. Its length is at c*block+r.
    std::vector<char16_t> text(block * columns * width);
    std::vector<SQLLEN> lengths(block * columns);
    SQLULEN fetched = 0;
    SQLSetStmtAttrW(handle_.get(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
    // A driver that refuses row arrays is read row by row instead.
    if (!SQL_SUCCEEDED(SQLSetStmtAttrW(handle_.get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(block), 0)))
        return fetchEach(rows, outcome, static_cast<SQLSMALLINT>(columns));
    SQLSetStmtAttrW(handle_.get(), SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    for (std::size_t c = 0; c < columns; ++c)
        SQLBindCol(handle_.get(), static_cast<SQLUSMALLINT>(c + 1), SQL_C_WCHAR, &text[c * block * width],
                   static_cast<SQLLEN>(width * sizeof(char16_t)), &lengths[c * block]);
    for (;;) {
        // A block ending in success with information still yields its rows; its records are
        // collected first.
        const SQLRETURN rc = SQLFetch(handle_.get());
        if (rc == SQL_NO_DATA)
            break;
        if (rc != SQL_SUCCESS)
            collect(rc, outcome);
        if (rc == SQL_ERROR)
            break;
        for (std::size_t r = 0; r < fetched; ++r) {
            auto& row = rows.values;
            for (std::size_t c = 0; c < columns; ++c) {
                const SQLLEN length = lengths[c * block + r];
                const char16_t* value = &text[(c * block + r) * width];
                if (length == SQL_NULL_DATA) {
                    row.emplace_back();
                    continue;
                }
                // The length is in bytes. With width 51 the slot holds 102 bytes, so a length of
                // 102 or more, or an unknown total, means the value did not fit.
                if (length == SQL_NO_TOTAL || static_cast<std::size_t>(length) >= width * sizeof(char16_t)) {
                    outcome.failed = true; // never pass on a cut value
                    outcome.messages.push_back({"22001", 0, "A value was longer than its column's declared size"});
                }
                row.emplace_back(toUtf8(std::u16string_view(
                    value,
                    std::min(static_cast<std::size_t>(std::max<SQLLEN>(length, 0)) / sizeof(char16_t), width - 1))));
            }
        }
    }
    // Unbinds and resets the array size and the fetched pointer, so the driver keeps no address of
    // the local buffers or of `fetched` after return.
    SQLFreeStmt(handle_.get(), SQL_UNBIND);
    SQLSetStmtAttrW(handle_.get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttrW(handle_.get(), SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
}

// Each value is read in pieces of 255 characters plus a terminator. For a 600-character value the
// indicators are 1200 and 690 bytes, neither fitting 512, so 255 and 255 are appended. Then 180
// bytes fit, and the last 90 are appended.
void Statement::fetchEach(Rows& rows, Outcome& outcome, SQLSMALLINT count) {
    char16_t buffer[256];
    for (;;) {
        SQLRETURN rc = SQLFetch(handle_.get());
        if (rc == SQL_NO_DATA)
            return;
        if (rc != SQL_SUCCESS && !collect(rc, outcome))
            return;
        if (rc == SQL_ERROR)
            return;
        auto& row = rows.values;
        for (SQLUSMALLINT column = 1; column <= count; ++column) {
            std::u16string value;
            bool isNull = false;
            for (;;) {
                SQLLEN indicator = 0;
                rc = SQLGetData(handle_.get(), column, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
                if (rc == SQL_NO_DATA)
                    break;
                if (rc == SQL_ERROR) {
                    collect(rc, outcome);
                    return;
                }
                if (indicator == SQL_NULL_DATA) {
                    isNull = true;
                    break;
                }
                const bool whole = indicator != SQL_NO_TOTAL && indicator < static_cast<SQLLEN>(sizeof buffer);
                value.append(buffer, whole ? static_cast<std::size_t>(indicator) / sizeof(char16_t)
                                           : sizeof buffer / sizeof(char16_t) - 1);
                if (rc == SQL_SUCCESS || whole)
                    break;
            }
            // NULL becomes an empty optional; a column whose first SQLGetData answers SQL_NO_DATA
            // gives an empty string instead.
            row.push_back(isNull ? std::nullopt : std::optional<std::string>(toUtf8(value)));
        }
    }
}

} // namespace corvessa::odbc
