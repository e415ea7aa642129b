#include "tests/standin/StandIn.h"

#include "tests/standin/Certificates.h"
#include "tests/standin/Sql.h"
#include "tests/standin/Tls.h"
#include "tests/standin/Wire.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvessa::standin {

using wire::Bytes;
using wire::TokenWriter;
using Clock = std::chrono::steady_clock;

namespace {

// Opens every backup set in a file; readBackupSets finds each set by this line.
constexpr std::string_view SetMagic = "STANDIN-BACKUP-SET 1\n";
// The page counts reported in the 4035 and 3014 messages; no data of that size is written.
constexpr int DataPages = 328, LogPages = 2;
constexpr std::size_t PayloadBytes = 4096;
// The sysname limit in UTF-16 characters, used for the database-name check and the catalogue
// column.
constexpr std::uint16_t SysnameChars = 128;

/// "master" (dbid 1) exists on every server without being in the catalogue; a login may name it and it can be backed
/// up.
bool isSystemDatabase(const std::string& name) {
    return name == "master";
}

std::string percentText(int percent) {
    return std::to_string(percent) + " percent processed.";
}

/// Writes a backup set as one block: each field as "<key> <byte count>:<bytes>\n", then the payload.
std::string encodeSet(const std::string& database, const std::string& name) {
    // For database "db" with an empty name, the set is the magic line, "database 2:db\n", "name
    // 0:\n", then "payload 4096:" followed by 4096 letters cycling a to z and a newline. The byte
    // counts let values contain colons or newlines.
    std::string out(SetMagic);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"database", database}, {"name", name}})
        out += key + " " + std::to_string(value.size()) + ":" + value + "\n";
    out += "payload " + std::to_string(PayloadBytes) + ":";
    for (std::size_t i = 0; i < PayloadBytes; ++i)
        out.push_back(static_cast<char>('a' + i % 26));
    out += "\n";
    return out;
}

/// Why a wait inside a running statement ended early.
enum class Interrupt { None, Attention, Disconnected };

} // namespace

// Parses consecutive sets from the start of the file. It stops at the first point that does not
// begin with the magic line or that holds a malformed field, and returns the sets read before it.
// A missing or unreadable file reads as empty and gives no sets. Only the payload's size is kept.
std::vector<BackupSet> readBackupSets(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<BackupSet> sets;
    std::size_t at = 0;
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        // A field must start exactly with its key and a space. Its count is the decimal digits up
        // to the first colon, and they must parse completely. The value must end with a newline
        // that lies inside the file.
        if (all.compare(at, key.size() + 1, std::string(key) + " ") != 0)
            return std::nullopt;
        std::size_t colon = all.find(':', at);
        if (colon == std::string::npos)
            return std::nullopt;
        std::size_t size = 0;
        const char* digits = all.data() + at + key.size() + 1;
        if (std::from_chars(digits, all.data() + colon, size).ptr != all.data() + colon)
            return std::nullopt;
        if (colon + 1 + size + 1 > all.size() || all[colon + 1 + size] != '\n')
            return std::nullopt;
        at = colon + 1 + size + 1;
        return all.substr(colon + 1, size);
    };
    while (all.compare(at, SetMagic.size(), SetMagic) == 0) {
        at += SetMagic.size();
        auto database = field("database"), name = field("name"), payload = field("payload");
        if (!database || !name || !payload)
            break;
        sets.push_back({*database, *name, payload->size()});
    }
    return sets;
}

/// Everything the stand-in received, kept across restarts of the server.
struct Journal {
    // Guards entries and connections. The sink runs while this non-recursive mutex is held, so a
    // sink that reaches back into the journal through StandInServer would deadlock.
    mutable std::mutex mutex;
    // Notified on every record, for waitFor.
    mutable std::condition_variable changed;
    std::vector<JournalEntry> entries;
    int connections = 0; ///< connections accepted so far; numbers go on after a restart
    std::function<void(const JournalEntry&)> sink;
};

/// One life of the server, from listening to stopping: listener and connection threads.
struct Server {
    // Slots live in a std::list, so the reference each connection thread holds to its slot stays
    // valid while other slots are added or erased.
    struct ConnectionSlot {
        // Set to -1 once closed, so the destructor does not shut down a descriptor number that may
        // have been reused.
        int fd;
        std::thread thread;
        // Set by the connection thread as it ends; the accept loop then joins and erases the slot.
        std::atomic<bool> finished{false};
    };

    // A reference to StandInServer's config, which outlives every Server.
    const Config& config;
    Journal& journal;
    wire::ServerVersion version;
    std::unique_ptr<tls::ServerContext> tls; // null when the server offers no encryption
    int listenFd = -1;
    std::uint16_t port = 0;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    std::mutex mutex; // connection slots
    std::list<ConnectionSlot> slots;
    std::mutex fileMutex; // backup file appends

    Server(const Config& c, Journal& j);
    ~Server();
    void record(JournalEntry entry);
    void acceptLoop();
    void serve(ConnectionSlot& slot, int number);
    void closeSlot(ConnectionSlot& slot);
    const DatabaseBehaviour* findDatabase(const std::string& name) const;
};

/// One client connection: login, then requests until the client leaves or the server stops.
class Session {
public:
    // The spid is 50 plus the connection number, so connection 3 reports @@spid 53.
    Session(Server& server, int fd, int number)
        : server_(server), fd_(fd), number_(number), spid_(static_cast<std::uint16_t>(50 + number)) {}
    void run();

private:
    struct Incoming {
        std::uint8_t type;
        Bytes payload;
    };

    bool readExact(std::uint8_t* data, std::size_t size);
    std::optional<Incoming> readMessage();
    std::optional<Incoming> nextMessage();
    bool write(const Bytes& bytes);
    bool send(TokenWriter& tokens, bool endOfMessage);
    bool startTls();
    Interrupt pause(std::chrono::milliseconds duration);
    void journal(JournalEntry::Kind kind, std::string text = {});

    bool login();
    void silent();
    void batch(const Bytes& payload);
    void transactionRequest(const Bytes& payload);
    void attention();
    /// Runs one statement; false when the connection ended during it.
    bool statement(const sql::Statement& s, bool more);
    bool backup(const sql::Statement& s, std::uint16_t last);
    void select(const sql::Statement& s, std::uint16_t last);
    void catalogue(std::uint16_t last);
    void failStatement(const std::vector<sql::Message>& messages, std::uint16_t last);
    void rpc(const Bytes& payload);
    void beginTransaction();
    void endTransaction(std::uint8_t envType, bool beginAgain);

    Server& server_;
    int fd_;
    int number_;
    std::uint16_t spid_;
    // Replies are framed at 4096 bytes until LOGIN7 sets the negotiated size.
    std::size_t packetSize_ = 4096;
    // Holds messages that arrived while a statement was waiting; nextMessage serves them before
    // reading the socket again.
    std::deque<Incoming> pending_;
    // Tokens collect here until send() frames and writes them.
    TokenWriter out_;
    // The nesting depth of open transactions, as @@trancount reports it.
    int tranCount_ = 0;
    bool implicitTransactions_ = false;
    // The 8-byte descriptor of the open transaction; empty when none is open.
    Bytes descriptor_;
    std::uint64_t nextDescriptor_ = 1;
    std::string database_ = "master";
    std::unique_ptr<tls::Channel> tls_;
    bool tlsActive_ = false;    // packets travel inside TLS records
    bool tlsOnePacket_ = false; // only the next packet the client sends (the login) is inside TLS
};

bool Session::readExact(std::uint8_t* data, std::size_t size) {
    return tlsActive_ ? tls_->read(data, size) : wire::receiveAll(fd_, data, size);
}

std::optional<Session::Incoming> Session::readMessage() {
    Incoming message{0, {}};
    for (;;) {
        std::uint8_t header[8];
        if (!readExact(header, sizeof header))
            return std::nullopt;
        // The header's big-endian length, in bytes 2 and 3, counts the 8-byte header itself. A
        // packet of length 8 carries no payload, and a smaller length ends the connection.
        std::size_t length = (header[2] << 8) | header[3];
        if (length < 8)
            return std::nullopt;
        // The message type is taken from the last packet read.
        message.type = header[0];
        std::size_t at = message.payload.size();
        message.payload.resize(at + length - 8);
        if (!readExact(message.payload.data() + at, length - 8))
            return std::nullopt;
        // With login-only encryption, just one packet travels inside TLS. After it the session
        // drops back to clear text, including for any further packets of the same message.
        if (tlsOnePacket_)
            tlsActive_ = tlsOnePacket_ = false;
        // Status bit 0x01 marks the last packet of a message; until it arrives, payloads are
        // appended.
        if (header[1] & 0x01)
            return message;
    }
}

std::optional<Session::Incoming> Session::nextMessage() {
    if (!pending_.empty()) {
        Incoming m = std::move(pending_.front());
        pending_.pop_front();
        return m;
    }
    return readMessage();
}

bool Session::send(TokenWriter& tokens, bool endOfMessage) {
    // Sent with endOfMessage false, the reply stays open for more packets, as backup progress
    // needs.
    Bytes packets = wire::frame(wire::Reply, tokens.bytes(), spid_, packetSize_, endOfMessage);
    tokens.clear();
    return write(packets);
}

bool Session::write(const Bytes& packets) {
    return tlsActive_ ? tls_->write(packets.data(), packets.size())
                      : wire::sendAll(fd_, packets.data(), packets.size());
}

// Waits up to duration while watching the client. An attention ends the wait at once. Any other
// message is queued in pending_ and the wait continues. A poll error or a failed read reports a
// disconnect, and reaching the deadline returns None.
Interrupt Session::pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        // Data already buffered inside TLS counts as ready, because polling the socket cannot see
        // it. The remaining time is clamped at zero, so a late pass polls without blocking.
        int ready = tlsActive_ && tls_->buffered() ? 1 : ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready == 0)
            return Interrupt::None;
        if (ready < 0) {
            // After a signal the wait is retried with the time that is left.
            if (errno == EINTR)
                continue;
            return Interrupt::Disconnected;
        }
        auto message = readMessage();
        if (!message)
            return Interrupt::Disconnected;
        if (message->type == wire::Attention)
            return Interrupt::Attention;
        pending_.push_back(std::move(*message)); // a client that does not wait; answer it afterwards
    }
}

void Session::journal(JournalEntry::Kind kind, std::string text) {
    server_.record({kind, number_, std::move(text), {}, {}, false, 0});
}

void Session::run() {
    if (server_.config.silentLogin) {
        silent();
    } else if (login()) {
        while (auto m = nextMessage()) {
            if (m->type == wire::Batch) {
                batch(m->payload);
            } else if (m->type == wire::TransactionManager) {
                transactionRequest(m->payload);
            } else if (m->type == wire::Attention) {
                attention();
            } else if (m->type == wire::Rpc) {
                rpc(m->payload);
            } else {
                break; // a packet SQL Server does not expect here ends the connection
            }
        }
    }
    // Recorded however the session ended, including after a refused login or a silent one.
    journal(JournalEntry::Kind::Disconnect);
}

void Session::silent() {
    std::uint8_t sink[512];
    // Reads and discards until the client closes the connection or a read fails.
    while (::recv(fd_, sink, sizeof sink, 0) > 0) {
    }
}

namespace {

std::string encryptionWord(std::uint8_t option) {
    switch (option) {
    case wire::EncryptOff:
        return "off";
    case wire::EncryptOn:
        return "on";
    case wire::EncryptNotSupported:
        return "not supported";
    case wire::EncryptRequired:
        return "required";
    }
    return "unknown " + std::to_string(option);
}

/// SQL Server's answer to the client's ENCRYPTION option.
std::uint8_t encryptionAnswer(Encryption offered, std::uint8_t asked) {
    // With None the answer is always not supported. With LoginOnly, OFF and NOT_SUP are echoed and
    // any other request gets ON. With WholeSession, ON gets ON and every other request gets
    // REQUIRED.
    switch (offered) {
    case Encryption::None:
        return wire::EncryptNotSupported;
    case Encryption::LoginOnly:
        return asked == wire::EncryptOff            ? wire::EncryptOff
               : asked == wire::EncryptNotSupported ? wire::EncryptNotSupported
                                                    : wire::EncryptOn;
    case Encryption::WholeSession:
        return asked == wire::EncryptOn ? wire::EncryptOn : wire::EncryptRequired;
    }
    return wire::EncryptNotSupported;
}

} // namespace

bool Session::startTls() {
    // The handshake travels in clear PreLogin packets in both directions. tlsActive_ routes
    // packets through TLS only after the handshake succeeds.
    tls_ = std::make_unique<tls::Channel>(*server_.tls, fd_);
    const std::string failure = tls_->handshake(
        [this]() -> std::optional<Bytes> {
            auto m = readMessage();
            // Any message other than PreLogin during the handshake fails it.
            if (!m || m->type != wire::PreLogin)
                return std::nullopt;
            return std::move(m->payload);
        },
        [this](const Bytes& records) { return write(wire::frame(wire::PreLogin, records, 0, packetSize_, true)); });
    // An empty string means success; otherwise the text is the reason, and it is journaled.
    if (!failure.empty()) {
        journal(JournalEntry::Kind::HandshakeFailed, failure);
        return false;
    }
    journal(JournalEntry::Kind::Handshake, tls_->protocol());
    tlsActive_ = true;
    return true;
}

bool Session::login() {
    auto m = readMessage();
    Encryption encryption = Encryption::None;
    // PRELOGIN is optional: a client that opens with LOGIN7 gets no encryption.
    if (m && m->type == wire::PreLogin) {
        const auto request = wire::parsePreLogin(m->payload);
        if (!request)
            return false;
        journal(JournalEntry::Kind::PreLogin, encryptionWord(request->encryption));
        const std::uint8_t answer = encryptionAnswer(server_.config.encryption, request->encryption);
        // The prelogin reply is written in clear, before any TLS starts.
        if (!write(wire::frame(wire::Reply, wire::preLoginReply(answer, server_.version), 0, packetSize_, true)))
            return false;
        if (answer != wire::EncryptNotSupported) {
            // A client told to encrypt that sends its login in clear text gets no further, as on SQL Server.
            if (!startTls())
                return false;
            // An OFF answer encrypts only the login packet; ON and REQUIRED keep TLS for the whole
            // session.
            encryption = answer == wire::EncryptOff ? Encryption::LoginOnly : Encryption::WholeSession;
            tlsOnePacket_ = encryption == Encryption::LoginOnly;
        }
        m = readMessage();
    }
    if (!m || m->type != wire::Login7)
        return false;
    auto request = wire::parseLogin(m->payload);
    if (!request)
        return false;
    // The client's packet size is held to 512..32767, so 0 becomes 512 and 65536 becomes 32767.
    // The login reply is already framed at the new size.
    packetSize_ = std::clamp<std::size_t>(request->packetSize, 512, 32767);

    // Only a security token makes a login integrated. A blank user name is a SQL Server login, and since no SQL
    // Server login has a blank name, it is refused.
    const bool integrated = !request->sspi.empty();
    const auto& logins = server_.config.logins;
    // An integrated login is accepted or refused by acceptIntegrated alone; the token's contents
    // are never checked. A SQL login needs an exact match of both user and password.
    const bool known = integrated
                           ? server_.config.acceptIntegrated
                           : !request->user.empty() && std::any_of(logins.begin(), logins.end(), [&](const Login& l) {
                                 return l.user == request->user && l.password == request->password;
                             });
    // The login is allowed with no database named, with a configured database, or with master.
    const bool databaseExists =
        request->database.empty() || server_.findDatabase(request->database) || isSystemDatabase(request->database);
    // The journal is written before the answer, so a client that has its answer finds the entry there.
    server_.record({known && databaseExists ? JournalEntry::Kind::Login : JournalEntry::Kind::LoginFailed, number_,
                    request->user, request->password, request->database, integrated, request->sspi.size(), encryption});
    if (!known || !databaseExists) {
        // 4060 is sent only for good credentials naming a missing database. 18456 follows in every
        // refusal, then one error DONE.
        if (known)
            out_.message(4060, 11,
                         "Cannot open database \"" + request->database +
                             "\" requested by the login. The login failed.");
        out_.message(18456, 14, "Login failed for user '" + request->user + "'.");
        out_.done(wire::DoneError);
        send(out_, true);
        return false;
    }
    if (!request->database.empty())
        database_ = request->database;
    // ENVCHANGE 1 moves the context from master to the login's database, which is master itself
    // when none was named.
    out_.envChange(1, database_, "master");
    out_.message(5701, 0, "Changed database context to '" + database_ + "'.", 2);
    out_.envChangeBinary(7, {0x09, 0x04, 0xD0, 0x00, 0x34}, {});
    out_.envChange(2, "us_english", "");
    out_.message(5703, 0, "Changed language setting to us_english.");
    out_.loginAck(server_.version);
    // ENVCHANGE 4 reports the packet size as both the new and the old value.
    out_.envChange(4, std::to_string(packetSize_), std::to_string(packetSize_));
    out_.done(wire::DoneFinal);
    return send(out_, true);
}

void Session::attention() {
    journal(JournalEntry::Kind::Attention);
    // Tokens already queued for the interrupted request are discarded, so the client gets only the
    // DONE that acknowledges the attention.
    out_.clear();
    out_.done(wire::DoneAttn);
    send(out_, true);
}

void Session::batch(const Bytes& payload) {
    auto start = wire::skipAllHeaders(payload);
    // A payload without readable ALL_HEADERS gets no reply at all.
    if (!start)
        return;
    std::string text = wire::utf16leToUtf8(payload.data() + *start, payload.size() - *start);
    // The text is journaled before it is parsed, so batches that fail to compile are recorded too.
    journal(JournalEntry::Kind::Batch, text);
    sql::Batch parsed = sql::parseBatch(text);
    // A batch that does not compile is answered with its messages and a single final error DONE.
    if (!parsed.errors.empty()) {
        failStatement(parsed.errors, wire::DoneFinal);
        send(out_, true);
        return;
    }
    // Each statement but the last marks its DONE with the more flag. A statement that returns
    // false has already answered or lost the connection, so nothing more is sent.
    for (std::size_t i = 0; i < parsed.statements.size(); ++i)
        if (!statement(parsed.statements[i], i + 1 < parsed.statements.size()))
            return;
    // A batch of only comments or spaces still gets one DONE.
    if (parsed.statements.empty())
        out_.done(wire::DoneFinal);
    // The whole batch's tokens go out here as one message; only backup progress is sent earlier.
    send(out_, true);
}

bool Session::statement(const sql::Statement& s, bool more) {
    using Kind = sql::Statement::Kind;
    const std::uint16_t last = more ? wire::DoneMore : wire::DoneFinal;
    switch (s.kind) {
    case Kind::Backup:
        return backup(s, last);
    case Kind::Catalogue:
        catalogue(last);
        break;
    case Kind::Select:
        select(s, last);
        break;
    case Kind::BeginTran:
        // Only the outermost BEGIN TRAN opens a transaction and reports its descriptor; inner ones
        // only deepen the count.
        if (tranCount_++ == 0)
            beginTransaction();
        out_.done(last);
        break;
    case Kind::Commit:
    case Kind::Rollback:
        if (tranCount_ == 0) {
            failStatement(
                {s.kind == Kind::Commit
                     ? sql::Message{3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."}
                     : sql::Message{3903, 16,
                                    "The ROLLBACK TRANSACTION request has no corresponding BEGIN "
                                    "TRANSACTION."}},
                last);
            break;
        }
        // COMMIT lowers the count by one and ROLLBACK clears it; the transaction ends only at
        // zero. After BEGIN, BEGIN, COMMIT the count is 1 and nothing is reported; a ROLLBACK then
        // reports ENVCHANGE 10.
        tranCount_ = s.kind == Kind::Commit ? tranCount_ - 1 : 0;
        if (tranCount_ == 0)
            endTransaction(s.kind == Kind::Commit ? 9 : 10, false);
        out_.done(last);
        break;
    case Kind::SetImplicitTransactions:
        // Takes effect at the next SELECT or catalogue query, which opens a transaction when none
        // is open.
        implicitTransactions_ = s.on;
        out_.done(last);
        break;
    case Kind::Set:
        out_.done(last);
        break;
    case Kind::Use:
        // A case-sensitive lookup in the configured databases; master is always allowed.
        if (!server_.findDatabase(s.database) && !isSystemDatabase(s.database)) {
            failStatement(
                {{911, 16,
                  "Database '" + s.database + "' does not exist. Make sure that the name is entered correctly."}},
                last);
            break;
        }
        // Reported before database_ changes, so the old value is the previous database.
        out_.envChange(1, s.database, database_);
        out_.message(5701, 0, "Changed database context to '" + s.database + "'.", 1);
        database_ = s.database;
        out_.done(last);
        break;
    case Kind::Other:
        // A failed statement is answered with its messages and an error DONE, and the batch goes
        // on to the next statement.
        failStatement({sql::syntaxError(s.near)}, last);
        break;
    }
    return true;
}

void Session::rpc(const Bytes& payload) {
    // The stand-in has no stored procedures: every call is refused as SQL Server refuses a missing one.
    static const char* const wellKnown[] = {"",
                                            "sp_cursor",
                                            "sp_cursoropen",
                                            "sp_cursorprepare",
                                            "sp_cursorexecute",
                                            "sp_cursorprepexec",
                                            "sp_cursorunprepare",
                                            "sp_cursorfetch",
                                            "sp_cursoroption",
                                            "sp_cursorclose",
                                            "sp_executesql",
                                            "sp_prepare",
                                            "sp_execute",
                                            "sp_prepexec",
                                            "sp_prepexecrpc",
                                            "sp_unprepare"};
    std::string name;
    // The name field is a 16-bit little-endian length in UTF-16 units, or 0xFFFF followed by a
    // numeric procedure id. Ids 1 to 15 map to the table above and any other id prints as digits,
    // so id 10 reads sp_executesql. A payload too short for either form leaves the name empty.
    // Parameters are never read.
    if (auto at = wire::skipAllHeaders(payload); at && *at + 2 <= payload.size()) {
        const std::size_t length = payload[*at] | (payload[*at + 1] << 8);
        if (length == 0xFFFF && *at + 4 <= payload.size()) {
            const std::size_t id = payload[*at + 2] | (payload[*at + 3] << 8);
            name = id < std::size(wellKnown) ? wellKnown[id] : std::to_string(id);
        } else if (*at + 2 + 2 * length <= payload.size()) {
            name = wire::utf16leToUtf8(payload.data() + *at + 2, 2 * length);
        }
    }
    journal(JournalEntry::Kind::Batch, "exec " + name);
    failStatement({{2812, 16, "Could not find stored procedure '" + name + "'."}}, wire::DoneFinal);
    send(out_, true);
}

void Session::failStatement(const std::vector<sql::Message>& messages, std::uint16_t last) {
    for (const auto& m : messages)
        out_.message(m.number, static_cast<std::uint8_t>(m.severity), m.text);
    // One DONE closes all the messages, with the error bit added to the more or final flag.
    out_.done(static_cast<std::uint16_t>(last | wire::DoneError));
}

void Session::catalogue(std::uint16_t last) {
    // With implicit transactions on, a query run while no transaction is open starts one at count
    // 1.
    if (implicitTransactions_ && tranCount_ == 0) {
        tranCount_ = 1;
        beginTransaction();
    }
    // Lists only the configured databases; master is not a row, although USE and BACKUP accept it.
    const std::vector<TokenWriter::Column> columns{{"name", false, SysnameChars}}; // sysname is nvarchar(128)
    out_.columns(columns);
    for (const auto& db : server_.config.databases)
        out_.row(columns, {db.name});
    out_.done(static_cast<std::uint16_t>(last | wire::DoneCount), 0xC1, server_.config.databases.size());
}

void Session::select(const sql::Statement& s, std::uint16_t last) {
    if (implicitTransactions_ && tranCount_ == 0) {
        tranCount_ = 1;
        beginTransaction();
    }
    std::vector<TokenWriter::Column> columns;
    std::vector<TokenWriter::Value> values;
    for (const auto& item : s.items) {
        // An empty alias leaves the column unnamed.
        TokenWriter::Column column{item.alias, item.kind == sql::SelectItem::Kind::Int};
        TokenWriter::Value value = item.value;
        if (item.kind == sql::SelectItem::Kind::Variable) {
            // @@spid and @@trancount are int, and @@servername and @@version are text. Any other
            // variable yields a NULL text value.
            column.isInt = item.value == "@@spid" || item.value == "@@trancount";
            value = item.value == "@@spid"         ? std::to_string(spid_)
                    : item.value == "@@trancount"  ? std::to_string(tranCount_)
                    : item.value == "@@servername" ? std::optional<std::string>("STANDIN")
                    : item.value == "@@version"
                        ? std::optional<std::string>("Microsoft SQL Server - " + server_.version.text() + " (stand-in)")
                        : std::nullopt;
        }
        columns.push_back(column);
        values.push_back(value);
    }
    out_.columns(columns);
    out_.row(columns, values);
    out_.done(static_cast<std::uint16_t>(last | wire::DoneCount), 0xC1, 1);
}

void Session::beginTransaction() {
    descriptor_.clear();
    // The descriptor is the session's counter in little-endian order, so the first transaction
    // gets 01 followed by seven zero bytes. The counter only grows, so no two transactions of a
    // session share a descriptor.
    for (int i = 0; i < 8; ++i)
        descriptor_.push_back(static_cast<std::uint8_t>((nextDescriptor_ >> (8 * i)) & 0xFF));
    ++nextDescriptor_;
    // ENVCHANGE 8 carries the new descriptor and an empty old value.
    out_.envChangeBinary(8, descriptor_, {});
}

void Session::endTransaction(std::uint8_t envType, bool beginAgain) {
    // Reports the commit or rollback with the descriptor as the old value. With beginAgain, a new
    // transaction opens at once at count 1.
    out_.envChangeBinary(envType, {}, descriptor_);
    descriptor_.clear();
    if (beginAgain) {
        tranCount_ = 1;
        beginTransaction();
    }
}

void Session::transactionRequest(const Bytes& payload) {
    auto at = wire::skipAllHeaders(payload);
    if (!at || *at + 2 > payload.size())
        return;
    const std::size_t i = *at;
    // The request type is a 16-bit little-endian number after ALL_HEADERS: 5 begin, 7 commit, 8
    // rollback.
    const int type = payload[i] | (payload[i + 1] << 8);
    if (type == 5) {
        journal(JournalEntry::Kind::TransactionRequest, "begin");
        // A begin nests like BEGIN TRAN; its isolation level and name are not read.
        if (tranCount_++ == 0)
            beginTransaction();
        out_.done(wire::DoneFinal);
    } else if (type == 7 || type == 8) {
        journal(JournalEntry::Kind::TransactionRequest, type == 7 ? "commit" : "rollback");
        // name B_VARCHAR, then fBeginXact
        std::size_t flagAt = i + 2 + (i + 2 < payload.size() ? 1 + 2 * payload[i + 2] : 0);
        const bool beginAgain = flagAt < payload.size() && payload[flagAt] != 0;
        if (tranCount_ == 0) {
            failStatement({{type == 7 ? 3902 : 3903, 16,
                            std::string("The ") + (type == 7 ? "COMMIT" : "ROLLBACK") +
                                " TRANSACTION request has no corresponding BEGIN TRANSACTION."}},
                          wire::DoneFinal);
        } else {
            // Unlike a COMMIT statement, a transaction-manager commit or rollback ends all nesting
            // at once.
            tranCount_ = 0;
            endTransaction(type == 7 ? 9 : 10, beginAgain);
            out_.done(wire::DoneFinal);
        }
    } else {
        // Distributed transactions (propagate, promote, DTC address) and savepoints are never sent by the program;
        // the stand-in ends the connection as on a request it cannot read.
        journal(JournalEntry::Kind::TransactionRequest, "type " + std::to_string(type));
        ::shutdown(fd_, SHUT_RDWR);
        // No reply is sent; the next read fails and run ends the session.
        return;
    }
    send(out_, true);
}

bool Session::backup(const sql::Statement& s, std::uint16_t last) {
    // Appends the closing 3013 and answers. It returns true because the connection is still
    // usable.
    auto fail = [&](std::vector<sql::Message> messages) {
        messages.push_back({3013, 16, "BACKUP DATABASE is terminating abnormally."});
        failStatement(messages, last);
        return true;
    };
    auto cannotOpen = [&](bool missingPath) {
        return fail({{3201, 16,
                      "Cannot open backup device '" + s.path + "'. Operating system error " +
                          (missingPath ? "3(The system cannot find the path specified.)." : "5(Access is denied.).")}});
    };
    // Checks run in this order: an open transaction, an unknown database, the unwritable-directory
    // behaviour, a drive-letter path or missing directory (error 3), then an unwritable directory
    // or file, or a directory where the file should be (error 5).
    if (tranCount_ > 0)
        return fail({{3021, 16, "Cannot perform a backup or restore operation within a transaction."}});
    const DatabaseBehaviour* db = server_.findDatabase(s.database);
    // master is not configured, so a behaviour that succeeds is used for it.
    DatabaseBehaviour system{s.database, DatabaseBehaviour::Outcome::Succeed, {}};
    if (!db && isSystemDatabase(s.database))
        db = &system;
    if (!db)
        return fail(
            {{911, 16, "Database '" + s.database + "' does not exist. Make sure that the name is entered correctly."}});
    if (db->outcome == DatabaseBehaviour::Outcome::UnwritableDirectory)
        return cannotOpen(false);
    // A path such as C:\backup\x.bak names a drive that cannot exist here, so it is reported as a
    // path not found.
    const bool windowsDrive =
        s.path.size() >= 2 && std::isalpha(static_cast<unsigned char>(s.path[0])) && s.path[1] == ':';
    const std::filesystem::path file(s.path);
    // A bare file name is checked against the current directory.
    std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
    std::error_code ec;
    if (windowsDrive || !std::filesystem::is_directory(directory, ec))
        return cannotOpen(true);
    if (::access(directory.c_str(), W_OK) != 0 || std::filesystem::is_directory(file, ec) ||
        (std::filesystem::exists(file, ec) && ::access(file.c_str(), W_OK) != 0))
        return cannotOpen(false);

    // Progress as SQL Server reports it: "N percent processed." at each STATS step (none without STATS), the data
    // file's 4035 before "100 percent processed.", the log file's 4035 after it, and 3014 last. The work is spread
    // over the hundred percent, with the attention watched all along.
    const auto started = Clock::now();
    auto progress = [&](int percent) {
        out_.message(3211, 0, percentText(percent));
        out_.done(wire::DoneMore);
        return send(out_, false);
    };
    for (int percent = 1; percent <= 100; ++percent) {
        // The duration is cut into 100 slices by integer division, so the slices add up to it
        // exactly: 150 ms gives slices of 1 or 2 ms. Each slice watches for an attention, which is
        // acknowledged before the backup stops.
        switch (pause(db->duration * percent / 100 - db->duration * (percent - 1) / 100)) {
        case Interrupt::None:
            break;
        case Interrupt::Attention:
            attention();
            return false;
        case Interrupt::Disconnected:
            return false;
        }
        // Each report below 100 percent is sent at once, leaving the reply open, so the client
        // sees progress while the backup runs. The 100 percent report waits for the data file's
        // 4035.
        if (percent < 100 && s.stats > 0 && percent % s.stats == 0 && !progress(percent))
            return false;
        // Half way through, the DropConnection behaviour cuts the connection and sends nothing
        // more.
        if (percent == 50 && db->outcome == DatabaseBehaviour::Outcome::DropConnection) {
            ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
    }
    int position = 1;
    {
        // The lock keeps two sessions' backups to one file from interleaving, and keeps the
        // position count in step with the append.
        std::lock_guard lock(server_.fileMutex);
        if (!s.init)
            position = static_cast<int>(readBackupSets(file).size()) + 1;
        const std::string set = encodeSet(s.database, s.setName);
        int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (s.init ? O_TRUNC : O_APPEND), 0644);
        bool written = out >= 0 && ::write(out, set.data(), set.size()) == static_cast<ssize_t>(set.size());
        if (out >= 0)
            ::close(out);
        // A failed open or a short write is reported as access denied.
        if (!written)
            return cannotOpen(false);
    }
    // The time is held to at least 1 ms, so the rate never divides by zero.
    const double seconds = std::max(std::chrono::duration<double>(Clock::now() - started).count(), 0.001);
    const int pages = DataPages + LogPages;
    // MB/sec over 330 pages of 8192 bytes, about 2.578 MB, so a one-second backup reports 2.578.
    const double rate = pages * 8192.0 / 1048576.0 / seconds;
    auto fixed3 = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", v);
        return std::string(text);
    };
    auto processed = [&](int count, const std::string& logical) {
        out_.message(4035, 0,
                     "Processed " + std::to_string(count) + " pages for database '" + s.database + "', file '" +
                         logical + "' on file " + std::to_string(position) + ".");
    };
    processed(DataPages, s.database);
    if (s.stats > 0 && !progress(100))
        return false;
    processed(LogPages, s.database + "_log");
    out_.message(3014, 0,
                 "BACKUP DATABASE successfully processed " + std::to_string(pages) + " pages in " + fixed3(seconds) +
                     " seconds (" + fixed3(rate) + " MB/sec).");
    out_.done(last);
    return true;
}

Server::Server(const Config& c, Journal& j) : config(c), journal(j) {
    // The configured version must parse. It is reported in the prelogin reply, in LOGINACK and in
    // @@version.
    const auto parsedVersion = wire::parseServerVersion(config.serverVersion);
    if (!parsedVersion)
        throw std::invalid_argument("stand-in: the server version must read major.minor.build, not " +
                                    config.serverVersion);
    version = *parsedVersion;
    for (const auto& db : config.databases)
        if (db.name.empty() || wire::utf8ToUtf16(db.name).size() > SysnameChars)
            throw std::invalid_argument("stand-in: a database name is a sysname of 1 to 128 characters: " + db.name);
    if (config.encryption != Encryption::None) {
        // The default credentials are used only when both certificate and key are empty; any other
        // combination goes to the TLS context as given.
        const bool own = config.certificatePem.empty() && config.keyPem.empty();
        const Credentials credentials =
            own ? defaultServerCredentials() : Credentials{config.certificatePem, config.keyPem};
        tls = std::make_unique<tls::ServerContext>(credentials.certificatePem, credentials.keyPem);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Host and port must both be numeric, so no name lookup happens.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* address = nullptr;
    const std::string service = std::to_string(config.port);
    if (int rc = ::getaddrinfo(config.listenAddress.c_str(), service.c_str(), &hints, &address); rc != 0)
        throw std::runtime_error("stand-in: bad listen address " + config.listenAddress + ": " + gai_strerror(rc));
    listenFd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restart bind the same port while old connections still linger.
    int yes = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound =
        listenFd >= 0 && ::bind(listenFd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(listenFd, 64) == 0;
    ::freeaddrinfo(address);
    if (!bound) {
        const std::string reason = std::strerror(errno);
        if (listenFd >= 0)
            ::close(listenFd);
        throw std::runtime_error("stand-in: cannot listen on " + config.listenAddress + ":" + service + ": " + reason);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &length);
    // With port 0 the kernel picks a port. The real one is read back so that StandInServer can
    // reuse it.
    port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(local).sin_port);
    // Started last, once the socket and the TLS context it relies on are ready.
    acceptThread = std::thread([this] { acceptLoop(); });
}

Server::~Server() {
    // Set before the listener is shut down, so the accept that then fails is read as a stop.
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    // Joined before the slots are touched, so no slot can be added during the rest of the
    // teardown.
    acceptThread.join();
    ::close(listenFd);
    {
        std::lock_guard lock(mutex);
        // Shutting down live connections makes their blocked reads fail, so each session ends and
        // its thread can be joined.
        for (auto& slot : slots)
            if (slot.fd >= 0)
                ::shutdown(slot.fd, SHUT_RDWR);
    }
    for (auto& slot : slots)
        slot.thread.join();
}

void Server::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping)
                return;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Any other accept error ends the loop without a report.
            return;
        }
        // TCP_NODELAY, so small reply packets go out without waiting.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof yes);
        std::lock_guard lock(mutex);
        // Finished threads are joined only here and in the destructor, so they linger until the
        // next accept.
        for (auto it = slots.begin(); it != slots.end();) { // reap connections that have ended
            if (it->finished) {
                it->thread.join();
                it = slots.erase(it);
            } else {
                ++it;
            }
        }
        // Checked under the slot mutex after accept, so a connection accepted during a stop is
        // closed instead of served.
        if (stopping) {
            ::close(fd);
            return;
        }
        int number;
        {
            std::lock_guard journalLock(journal.mutex);
            // Numbers come from the journal, so they keep counting across restarts and
            // clearJournal.
            number = ++journal.connections;
        }
        ConnectionSlot& slot = slots.emplace_back();
        slot.fd = fd;
        // The thread holds a reference to its slot, which stays valid because list elements never
        // move.
        slot.thread = std::thread([this, &slot, number] { serve(slot, number); });
    }
}

void Server::serve(ConnectionSlot& slot, int number) {
    Session(*this, slot.fd, number).run();
    closeSlot(slot);
}

void Server::closeSlot(ConnectionSlot& slot) {
    // Closing under the mutex and setting fd to -1 keeps the destructor from shutting down a
    // closed or reused descriptor. finished is set last, after the descriptor is gone.
    std::lock_guard lock(mutex);
    ::close(slot.fd);
    slot.fd = -1;
    slot.finished = true;
}

void Server::record(JournalEntry entry) {
    std::lock_guard lock(journal.mutex);
    journal.entries.push_back(std::move(entry));
    // The sink runs under the journal lock, on the recording connection's thread.
    if (journal.sink)
        journal.sink(journal.entries.back());
    journal.changed.notify_all();
}

const DatabaseBehaviour* Server::findDatabase(const std::string& name) const {
    // An exact, case-sensitive match: Sales and sales are different databases.
    auto it = std::find_if(config.databases.begin(), config.databases.end(),
                           [&](const DatabaseBehaviour& d) { return d.name == name; });
    return it == config.databases.end() ? nullptr : &*it;
}

struct StandInServer::Impl {
    Config config;
    // The journal lives here, so it survives a stop and a start.
    Journal journal;
    std::mutex lifeMutex; // start and stop
    std::unique_ptr<Server> server;
};

StandInServer::StandInServer(Config config) : impl_(std::make_unique<Impl>()) {
    // The sink is moved out before the config is moved, since both come from the same argument.
    impl_->journal.sink = std::move(config.journalSink);
    impl_->config = std::move(config);
    start();
}

StandInServer::~StandInServer() {
    stop();
}

void StandInServer::start() {
    std::lock_guard lock(impl_->lifeMutex);
    // Calling start on a running server does nothing.
    if (impl_->server)
        return;
    impl_->server = std::make_unique<Server>(impl_->config, impl_->journal);
    // The first start replaces a configured port 0 with the port the kernel chose.
    impl_->config.port = impl_->server->port; // a restart listens on the same port
}

void StandInServer::stop() {
    std::unique_ptr<Server> stopping;
    {
        std::lock_guard lock(impl_->lifeMutex);
        // The server is destroyed only after the lock is released, at the end of the function, so
        // its teardown, which joins every thread, does not hold lifeMutex.
        stopping = std::move(impl_->server);
    }
}

bool StandInServer::running() const {
    std::lock_guard lock(impl_->lifeMutex);
    return impl_->server != nullptr;
}

std::uint16_t StandInServer::port() const {
    std::lock_guard lock(impl_->lifeMutex);
    return impl_->config.port;
}

std::vector<JournalEntry> StandInServer::journal() const {
    std::lock_guard lock(impl_->journal.mutex);
    return impl_->journal.entries;
}

void StandInServer::clearJournal() {
    std::lock_guard lock(impl_->journal.mutex);
    // The entries go but the connection count stays, and no waiter is woken.
    impl_->journal.entries.clear();
}

bool StandInServer::waitFor(JournalEntry::Kind kind, const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->journal.mutex);
    // The predicate checks every entry, including ones recorded before the call, and an empty text
    // matches any entry of the kind. It returns false if the timeout passes first.
    return impl_->journal.changed.wait_for(lock, timeout, [&] {
        return std::any_of(impl_->journal.entries.begin(), impl_->journal.entries.end(),
                           [&](const JournalEntry& e) { return e.kind == kind && (text.empty() || e.text == text); });
    });
}

} // namespace corvessa::standin
