#include "engine/ServerSession.h"

#include "core/Errors.h"
#include "engine/DriverPath.h"
#include "engine/FreeTdsConfig.h"
#include "engine/Odbc.h"
#include "engine/TlsProbe.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace corvessa {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

/// A connection-string value, quoted the OLE DB way when it could otherwise end early or be trimmed.
std::string quotedValue(std::string_view value) {
    const bool plain = value.find_first_of(";=\"'") == std::string_view::npos && trimmed(value).size() == value.size();
    if (plain)
        return std::string(value);
    const char quote =
        value.find('"') == std::string_view::npos || value.find('\'') != std::string_view::npos ? '"' : '\'';
    std::string out(1, quote);
    for (char c : value) {
        out.push_back(c);
        if (c == quote)
            out.push_back(quote);
    }
    out.push_back(quote);
    return out;
}

[[noreturn]] void malformed() {
    throw ConvertError("The connection string is not valid");
}

/// Parses "key=value;..." the OLE DB way: keys case-insensitive and trimmed, values either trimmed or quoted in
/// double or single quotes with the quote doubled inside. A later key replaces an earlier one.
std::map<std::string, std::string> parseConnectionString(std::string_view text) {
    std::map<std::string, std::string> pairs;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isBlank(text[at]) || text[at] == ';') {
            ++at;
            continue;
        }
        const std::size_t equals = text.find('=', at);
        if (equals == std::string_view::npos)
            malformed();
        const std::string key = lower(trimmed(text.substr(at, equals - at)));
        at = equals + 1;
        while (at < text.size() && isBlank(text[at]))
            ++at;
        std::string value;
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
            const char quote = text[at++];
            for (;; ++at) {
                if (at >= text.size())
                    malformed();
                if (text[at] == quote) {
                    if (at + 1 < text.size() && text[at + 1] == quote) {
                        ++at;
                    } else {
                        ++at;
                        break;
                    }
                }
                value.push_back(text[at]);
            }
            while (at < text.size() && isBlank(text[at]))
                ++at;
            if (at < text.size() && text[at] != ';')
                malformed();
        } else {
            const std::size_t end = std::min(text.find(';', at), text.size());
            value = trimmed(text.substr(at, end - at));
            at = end;
        }
        pairs[key] = std::move(value);
    }
    return pairs;
}

/// A value in FreeTDS braces. FreeTDS 1.3 ends a braced value at the first "}" followed by ";" or the end and does
/// not undo "}}", so a value holding "};" cannot be written at all and one holding "}}" would be read differently
/// by later driver versions.
std::string braced(std::string_view what, std::string_view value) {
    if (value.find("};") != std::string_view::npos || value.find("}}") != std::string_view::npos)
        throw ConvertError("The " + std::string(what) +
                           " contains \"};\" or \"}}\", which the FreeTDS driver cannot pass on; please change it");
    return "{" + std::string(value) + "}";
}

/// The port typed after "," in a server address, as the driver is given it; ConvertError unless it is a number
/// from 1 to 65535.
std::string portNumber(std::string_view port, std::string_view typed) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        throw ConvertError("The port in the server address \"" + std::string(typed) +
                           "\" must be a number from 1 to 65535");
    return std::to_string(value);
}

/// A server address as operators type it: "host" is port 1433 (without Port= FreeTDS does not connect at all),
/// "host,port" that port, and "host\instance" no port, so that the driver asks the server's Browser service for the
/// instance's port. Blanks around the parts do not count.
struct ServerAddress {
    std::string host;
    std::string port; ///< empty for a named instance
    std::string instance;
};

ServerAddress parseServerAddress(std::string_view typed) {
    std::string_view address = trimmed(typed);
    if (lower(address.substr(0, 4)) == "tcp:")
        address = trimmed(address.substr(4));
    ServerAddress result{{}, "1433", {}};
    if (const auto comma = address.find(','); comma != std::string_view::npos) {
        result.port = portNumber(trimmed(address.substr(comma + 1)), trimmed(typed));
        // With a port given the instance name is not looked up.
        address = trimmed(address.substr(0, std::min(comma, address.find('\\'))));
    } else if (const auto backslash = address.find('\\'); backslash != std::string_view::npos) {
        result.instance = trimmed(address.substr(backslash + 1));
        address = trimmed(address.substr(0, backslash));
        if (result.instance.empty())
            throw ConvertError("The server address \"" + std::string(trimmed(typed)) +
                               "\" names no instance after \"\\\"");
        result.port.clear();
    }
    result.host = address;
    if (result.host == "." || lower(result.host) == "(local)")
        result.host = "localhost";
    if (result.host.empty())
        throw ConvertError("The server address is empty");
    return result;
}

/// "Server=...;" and "Port=...;" for an address.
std::string serverKeys(const ServerAddress& address) {
    const std::string server = address.instance.empty() ? address.host : address.host + "\\" + address.instance;
    std::string keys = "Server=" + braced("server address", server) + ";";
    if (!address.port.empty())
        keys += "Port=" + address.port + ";";
    return keys;
}

/// The parsed pairs of a connection string, and the few values the driver connection is made from.
struct LoginParts {
    std::map<std::string, std::string> pairs;
    bool integrated = false;
    std::string value(std::string_view key) const {
        const auto found = pairs.find(std::string(key));
        return found == pairs.end() ? std::string() : found->second;
    }
};

LoginParts loginParts(std::string_view connectionString) {
    LoginParts parts{parseConnectionString(connectionString)};
    const std::string security = lower(parts.value("integrated security"));
    parts.integrated = security == "sspi" || security == "true" || security == "yes";
    return parts;
}

} // namespace

std::string BuildConnectionString(LoginKind kind, std::string_view ServerIP, std::string_view UserID,
                                  std::string_view Password) {
    if (kind == LoginKind::Integrated)
        return "Provider=SQLOLEDB;Integrated Security=SSPI;Data Source=" + quotedValue(ServerIP);
    return "Provider=SQLOLEDB;Persist Security Info=False;User ID=" + quotedValue(UserID) +
           ";Password=" + quotedValue(Password) + ";Data Source=" + quotedValue(ServerIP);
}

EncryptionSettings encryptionSettings(std::string_view Encrypt, std::string_view CAFile) {
    EncryptionSettings settings;
    const std::string mode = lower(trimmed(Encrypt));
    if (mode == "request")
        settings.require = false;
    else if (!mode.empty() && mode != "require")
        throw ConvertError("设置文件 [dbclient] 中 Encrypt=" + std::string(Encrypt) +
                           " 无效：只能是 require（默认）或 request。在改正之前，程序不连接服务器。");
    settings.caFile = trimmed(CAFile);
    if (settings.caFile.empty())
        return settings;
    const std::string problem = "设置文件 [dbclient] 中 CAFile=" + settings.caFile;
    if (settings.caFile.front() != '/')
        throw ConvertError(problem +
                           " 无效：须为受信任证书颁发机构 PEM 文件的完整路径。在改正之前，程序不连接服务器。");
    std::ifstream file(settings.caFile);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw ConvertError(problem + " 无法读取，或其中没有 PEM 格式的证书。在改正之前，程序不连接服务器。");
    return settings;
}

std::u16string odbcConnectionString(std::string_view connectionString, const EncryptionSettings& encryption) {
    const LoginParts login = loginParts(connectionString);
    const ServerAddress address = parseServerAddress(login.value("data source"));
    // FreeTDS would turn a blank user name into a Kerberos login: a SQL Server login must name its user.
    if (!login.integrated && trimmed(login.value("user id")).empty())
        throw ConvertError("SQL Server 登录名为空，请填写登录名");
    std::string text = "DRIVER=" + findDriver() + ";";
    if (encryption.caFile.empty()) {
        text +=
            serverKeys(address) + "TDS_Version=7.4;Encryption=" + (encryption.require ? "require" : "request") + ";";
    } else {
        // Only a freetds.conf section makes FreeTDS verify the certificate: its chain against the CA file, and its
        // names against the host as the address names it.
        text += "Servername=" +
                braced("server address", freeTdsSection({address.host, address.port, address.instance,
                                                         encryption.require, encryption.caFile})) +
                ";";
    }
    text += "APP=corvessa;";
    // Every value ends with ";": FreeTDS 1.3 does not see a closing brace at the very end of the string.
    if (login.integrated)
        text += "Trusted_Connection=Yes;";
    else
        text += "UID=" + braced("user name", login.value("user id")) +
                ";PWD=" + braced("password", login.value("password")) + ";";
    return odbc::toUtf16(text);
}

std::string encryptionFailure(std::string_view connectionString, const EncryptionSettings& encryption,
                              const std::vector<odbc::Diagnostic>& records) {
    // FreeTDS's 20002 "Adaptive Server connection failed", with nothing from the server: the connection broke off
    // before the login, which is where encryption is agreed.
    const bool brokeOff =
        std::any_of(records.begin(), records.end(), [](const odbc::Diagnostic& d) { return d.nativeError == 20002; }) &&
        std::all_of(records.begin(), records.end(), [](const odbc::Diagnostic& d) { return d.fromDriver(); });
    if (!brokeOff || (!encryption.require && encryption.caFile.empty()))
        return {};
    try {
        const ServerAddress address = parseServerAddress(loginParts(connectionString).value("data source"));
        TlsProbeTarget target;
        target.host = address.host;
        target.port = address.port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(address.port));
        target.instance = address.instance;
        target.caFile = encryption.caFile;
        const TlsFinding finding = probeTls(target);
        // Asked for, not required, a server without encryption is reached in clear text: that is not the reason.
        if (finding == TlsFinding::NotSupported && !encryption.require)
            return {};
        return tlsFindingText(finding);
    } catch (const Error&) {
        return {};
    }
}

bool integratedLogin(std::u16string_view driverString) {
    return driverString.find(u";Trusted_Connection=Yes;") != std::u16string_view::npos;
}

struct ServerSession::Impl {
    std::string connectionString;
    std::string Encrypt, CAFile; // as the settings hold them
    std::string openFailure;
    std::string sql;
    std::optional<odbc::Environment> environment;
    std::unique_ptr<odbc::Connection> connection;
    odbc::Rows rows;
    std::size_t row = 0;
    bool queryOpen = false;

    /// The statement of the connection, kept between runs that ended cleanly (declared after the connection, so
    /// it is freed first).
    std::unique_ptr<odbc::Statement> statement;
    SQLULEN statementTimeout = 0;

    /// Runs the SQL text to completion; drops the connection when the link has failed.
    void run(SQLULEN timeoutSeconds, odbc::Rows* into) {
        odbc::Outcome outcome;
        try {
            if (!statement || statementTimeout != timeoutSeconds) {
                statement = std::make_unique<odbc::Statement>(*connection);
                statement->setQueryTimeout(timeoutSeconds);
                statementTimeout = timeoutSeconds;
            }
            outcome = statement->run(sql, into);
        } catch (const DataError&) {
            statement.reset();
            dropIfDead();
            throw;
        }
        if (outcome.failed || outcome.linkLost)
            statement.reset(); // it may have stopped before the end of its results: never reuse it
        if (outcome.linkLost) {
            disconnect();
            odbc::throwDataError("The connection to the server was lost", outcome.messages);
        }
        if (outcome.failed)
            odbc::throwDataError("The server reported an error", outcome.messages);
    }

    void dropIfDead() {
        if (connection && connection->dead())
            disconnect();
    }

    void disconnect() {
        statement.reset();
        connection.reset();
    }
};

ServerSession::ServerSession() : impl_(std::make_unique<Impl>()) {}
ServerSession::~ServerSession() {
    close();
}

void ServerSession::setConnectionString(std::string connectionString) {
    impl_->connectionString = std::move(connectionString);
}
const std::string& ServerSession::connectionString() const {
    return impl_->connectionString;
}

void ServerSession::setEncryption(std::string Encrypt, std::string CAFile) {
    impl_->Encrypt = std::move(Encrypt);
    impl_->CAFile = std::move(CAFile);
}

void ServerSession::open() {
    if (impl_->connection)
        return;
    impl_->openFailure.clear();
    std::u16string driverString;
    EncryptionSettings encryption;
    try {
        encryption = encryptionSettings(impl_->Encrypt, impl_->CAFile);
        driverString = odbcConnectionString(impl_->connectionString, encryption);
    } catch (const ConvertError& e) {
        impl_->openFailure = e.what();
        throw;
    }
    if (!impl_->environment)
        impl_->environment.emplace();
    auto connection = std::make_unique<odbc::Connection>(*impl_->environment);
    const auto records = connection->connect(driverString, LoginTimeoutSeconds);
    if (records.empty()) {
        impl_->connection = std::move(connection);
        return;
    }
    impl_->openFailure = encryptionFailure(impl_->connectionString, encryption, records);
    if (!impl_->openFailure.empty())
        throw DataError(impl_->openFailure, 0, "08001");
    try {
        odbc::throwDataError("Cannot connect to the server", records);
    } catch (const DataError& e) {
        // Without a Kerberos ticket FreeTDS gives up before sending the login and says only "Unable to connect".
        if (e.nativeError() == 0 && e.sqlState() == "08001" && integratedLogin(driverString))
            throw DataError(std::string(e.what()) + " (" + KerberosHint + ")", e.nativeError(), e.sqlState());
        throw;
    }
}

const std::string& ServerSession::openFailure() const {
    return impl_->openFailure;
}

void ServerSession::close() {
    closeQuery();
    impl_->disconnect();
}

bool ServerSession::connected() const {
    return impl_->connection != nullptr;
}

void ServerSession::setSql(std::string text) {
    closeQuery();
    impl_->sql = std::move(text);
    try {
        open();
    } catch (const Error&) {
        // The step that needs the connection reports it.
    }
}

const std::string& ServerSession::sql() const {
    return impl_->sql;
}

void ServerSession::openQuery() {
    closeQuery();
    open();
    impl_->run(QueryTimeoutSeconds, &impl_->rows);
    impl_->queryOpen = true;
}

bool ServerSession::eof() const {
    return !impl_->queryOpen || impl_->row >= impl_->rows.rowCount();
}

void ServerSession::next() {
    if (!eof())
        ++impl_->row;
}

std::string ServerSession::fieldByName(std::string_view column) const {
    if (eof())
        throw DataError("There is no current row");
    const auto& columns = impl_->rows.columns;
    auto sameName = [&](const std::string& name) {
        return name == column || std::equal(name.begin(), name.end(), column.begin(), column.end(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (sameName(columns[i]))
            return impl_->rows.value(impl_->row, i).value_or(std::string());
    throw DataError("The result has no column \"" + std::string(column) + "\"");
}

void ServerSession::closeQuery() {
    impl_->rows = {};
    impl_->row = 0;
    impl_->queryOpen = false;
}

void ServerSession::execSql() {
    closeQuery();
    open();
    impl_->run(0, nullptr);
}

std::vector<std::string> readCatalogue(ServerSession& session) {
    session.open();
    session.setSql(CatalogueQuery);
    session.openQuery();
    std::vector<std::string> names;
    for (; !session.eof(); session.next())
        names.push_back(session.fieldByName("name"));
    session.closeQuery();
    return names;
}

} // namespace corvessa
