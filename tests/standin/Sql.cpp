/*
 * Compiles T-SQL batch text in two passes. tokenize applies SQL Server's quoting and comment rules
 * and reports unterminated quotes, names or comments. parseBatch then cuts the tokens into
 * statements at semicolons or at a word that starts a known statement, and parseStatement
 * classifies each one through a Cursor. Messages from both passes collect in the batch, and any
 * message empties its statement list, so a batch compiles whole or not at all. A form the parser
 * does not recognise becomes Kind::Other, with a syntax error near the token where reading
 * stopped.
 */
#include "tests/standin/Sql.h"

#include <algorithm>
#include <optional>

namespace corvessa::standin::sql {

namespace {

// '@' and '#' start words, so variables (@x, @@spid) and temporary names (#t) are single Word
// tokens. Bytes from 0x80 up count as letters, so UTF-8 text stays inside words.
bool isWordStart(unsigned char c) {
    return std::isalpha(c) || c == '_' || c == '@' || c == '#' || c >= 0x80;
}
bool isWordPart(unsigned char c) {
    return isWordStart(c) || std::isdigit(c) || c == '$';
}

std::string lower(std::string_view s) {
    std::string out(s);
    // Lowers byte by byte with std::tolower, which is enough for the ASCII keywords it is compared
    // with.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

/// Walks the tokens of one statement.
class Cursor {
public:
    // The Cursor keeps a reference, so the token vector must outlive it.
    explicit Cursor(const std::vector<Token>& tokens) : t_(tokens) {}
    bool atEnd() const { return i_ >= t_.size(); }
    const Token* peek() const { return atEnd() ? nullptr : &t_[i_]; }
    void next() { ++i_; }
    // The token is consumed only on a match. Only the token side is lowered, so the keyword must
    // be passed in lower case.
    bool word(std::string_view keyword) {
        if (atEnd() || t_[i_].kind != Token::Kind::Word || lower(t_[i_].text) != keyword)
            return false;
        ++i_;
        return true;
    }
    bool symbol(std::string_view s) {
        if (atEnd() || t_[i_].kind != Token::Kind::Symbol || t_[i_].text != s)
            return false;
        ++i_;
        return true;
    }
    std::optional<Token> take(Token::Kind kind) {
        if (atEnd() || t_[i_].kind != kind)
            return std::nullopt;
        return t_[i_++];
    }
    /// A database or object name: a regular identifier (not a variable) or a delimited one.
    std::optional<std::string> name() {
        // Any name whose text begins with '@' is refused, whether it is written bare or delimited.
        if (atEnd() || (t_[i_].kind != Token::Kind::Word && t_[i_].kind != Token::Kind::QuotedName) ||
            t_[i_].text.starts_with('@'))
            return std::nullopt;
        return t_[i_++].text;
    }
    /// The text SQL Server names in "Incorrect syntax near": the current token, or the last one at the end.
    std::string near() const {
        // Past the end, the last token is named: for "backup database" the error reads near
        // 'database'.
        if (t_.empty())
            return "";
        return t_[std::min(i_, t_.size() - 1)].text;
    }

private:
    const std::vector<Token>& t_;
    std::size_t i_ = 0;
};

// True only when the whole statement matches the pattern token for token, by kind and by lowered
// text. Spacing and case therefore do not matter, but a bracketed [master] (a QuotedName) does not
// match the Word master. The pattern must be lower case; this fixed pattern has no quotes, so its
// messages are discarded.
bool sameWords(const std::vector<Token>& tokens, std::string_view pattern) {
    std::vector<Message> ignored;
    auto expected = tokenize(pattern, ignored);
    return std::equal(tokens.begin(), tokens.end(), expected.begin(), expected.end(),
                      [](const Token& a, const Token& b) { return a.kind == b.kind && lower(a.text) == b.text; });
}

// Reads BACKUP DATABASE name TO DISK = 'path' [WITH option, ...], with BACKUP already consumed.
// Each failure adds exactly one message and returns false. The caller then sets Kind::Other, and
// because a message was added, no second syntax error follows.
bool parseBackup(Cursor& c, Statement& s, std::vector<Message>& errors) {
    static const std::vector<std::string_view> flags{
        "noinit",         "init",     "nounload",  "unload",   "noskip",        "skip",
        "noformat",       "format",   "copy_only", "checksum", "no_checksum",   "compression",
        "no_compression", "norewind", "rewind",    "restart",  "stop_on_error", "continue_after_error"};
    static const std::vector<std::string_view> valued{"name",      "description", "medianame",       "mediadescription",
                                                      "blocksize", "buffercount", "maxtransfersize", "expiredate",
                                                      "retaindays"};
    auto fail = [&] {
        errors.push_back(syntaxError(c.near()));
        return false;
    };
    if (!c.word("database"))
        return fail();
    auto database = c.name();
    if (!database)
        return fail();
    if (!c.word("to") || !c.word("disk") || !c.symbol("="))
        return fail();
    auto path = c.take(Token::Kind::String);
    if (!path)
        return fail();
    // The kind is set before the options are read; if an option fails later, the caller resets it.
    s.kind = Statement::Kind::Backup;
    s.database = *database;
    s.path = path->text;
    if (c.atEnd())
        return true;
    if (!c.word("with"))
        return fail();
    do {
        const Token* option = c.peek();
        if (!option || option->kind != Token::Kind::Word)
            return fail();
        std::string key = lower(option->text);
        c.next();
        if (key == "stats") {
            s.stats = 10;
            if (c.symbol("=")) {
                auto step = c.take(Token::Kind::Number);
                // Only whole numbers of up to three digits pass: STATS = 25 gives 25, while STATS
                // = 1000 or 2.5 fails. STATS = 0 is accepted and leaves stats at 0, which the
                // backup treats as no progress reports.
                if (!step || step->text.find('.') != std::string::npos || step->text.size() > 3)
                    return fail();
                s.stats = std::stoi(step->text);
            }
        } else if (std::find(valued.begin(), valued.end(), key) != valued.end()) {
            // Every valued option needs "=" followed by a string or a number, but only NAME is
            // kept.
            if (!c.symbol("="))
                return fail();
            auto value = c.peek();
            if (!value || (value->kind != Token::Kind::String && value->kind != Token::Kind::Number))
                return fail();
            if (key == "name")
                s.setName = value->text;
            c.next();
        } else if (std::find(flags.begin(), flags.end(), key) != flags.end()) {
            // Once INIT or FORMAT appears, init stays set even if NOINIT follows it.
            s.init = s.init || key == "init" || key == "format";
        } else {
            // An unknown option yields error 155 alone, with no syntax error.
            errors.push_back({155, 15, "'" + option->text + "' is not a recognized BACKUP option."});
            return false;
        }
    } while (c.symbol(","));
    // Nothing may follow the last option; fail() returns false, so a trailing token fails the
    // statement.
    return c.atEnd() || fail();
}

// Reads the item list after SELECT: integer literals, string literals or @@ variables, each with
// an optional alias. Anything else returns false, for example -1, 1.5 or a column name, and so
// does any token left after the list, such as a FROM clause.
bool parseSelect(Cursor& c, Statement& s) {
    do {
        const Token* t = c.peek();
        if (!t)
            return false;
        // Items default to Int, with the literal's digits as their value. A variable name is
        // lowered, so @@SPID becomes @@spid.
        SelectItem item{SelectItem::Kind::Int, t->text, ""};
        if (t->kind == Token::Kind::String)
            item.kind = SelectItem::Kind::Text;
        else if (t->kind == Token::Kind::Word && t->text.starts_with("@@"))
            item = {SelectItem::Kind::Variable, lower(t->text), ""};
        else if (t->kind != Token::Kind::Number || t->text.find('.') != std::string::npos)
            return false;
        c.next();
        bool as = c.word("as");
        // The next token is an alias unless it is a symbol or a number. Without AS, a bare FROM is
        // not taken as an alias: "select 1 from t" leaves FROM unread and fails near it, while
        // "select 1 as from" names the column from.
        if (const Token* alias = c.peek(); alias && alias->kind != Token::Kind::Symbol &&
                                           alias->kind != Token::Kind::Number &&
                                           (as || alias->kind != Token::Kind::Word || lower(alias->text) != "from")) {
            item.alias = alias->text;
            c.next();
        }
        s.items.push_back(item);
    } while (c.symbol(","));
    return c.atEnd();
}

Statement parseStatement(const std::vector<Token>& tokens, std::string_view text, std::vector<Message>& errors) {
    Statement s;
    // The text runs from the first token's start to the last token's end, including any comments
    // between them. tokens must not be empty, which parseBatch's flush guarantees.
    s.text = std::string(text.substr(tokens.front().begin, tokens.back().end - tokens.front().begin));
    // Shows whether a sub-parser already reported, so that only one message names the failure.
    const std::size_t errorsBefore = errors.size();
    Cursor c(tokens);
    if (c.word("backup")) {
        if (!parseBackup(c, s, errors))
            s.kind = Statement::Kind::Other;
    } else if (sameWords(tokens, "select name from master.dbo.sysdatabases where dbid>1")) {
        s.kind = Statement::Kind::Catalogue;
    } else if (c.word("select")) {
        s.kind = parseSelect(c, s) ? Statement::Kind::Select : Statement::Kind::Other;
    } else if (c.word("begin")) {
        // BEGIN without TRAN or TRANSACTION stays Other and fails near the token that follows it.
        if (c.word("tran") || c.word("transaction"))
            s.kind = Statement::Kind::BeginTran;
    } else if (c.word("commit") || c.word("rollback")) {
        // Anything after COMMIT or ROLLBACK, such as TRANSACTION or a name, is ignored.
        s.kind = lower(tokens.front().text) == "commit" ? Statement::Kind::Commit : Statement::Kind::Rollback;
    } else if (c.word("set")) {
        // Every other SET is accepted and does nothing. Only IMPLICIT_TRANSACTIONS followed by ON
        // or OFF is singled out; with any other value the statement stays a plain Set.
        s.kind = Statement::Kind::Set;
        if (c.word("implicit_transactions")) {
            s.on = c.word("on");
            if (s.on || c.word("off"))
                s.kind = Statement::Kind::SetImplicitTransactions;
        }
    } else if (c.word("use")) {
        // Tokens after the database name are ignored. USE with no name stays Other.
        if (auto name = c.name()) {
            s.kind = Statement::Kind::Use;
            s.database = *name;
        }
    }
    // What the stand-in cannot read fails the batch as SQL Server fails a batch it cannot compile.
    if (s.kind == Statement::Kind::Other) {
        s.near = c.near();
        if (errors.size() == errorsBefore)
            errors.push_back(syntaxError(s.near));
    }
    return s;
}

} // namespace

Message syntaxError(std::string_view near) {
    return {102, 15, "Incorrect syntax near '" + std::string(near) + "'."};
}

std::vector<Token> tokenize(std::string_view text, std::vector<Message>& errors) {
    std::vector<Token> tokens;
    const std::size_t n = text.size();
    // Records the pair of messages SQL Server reports for an unclosed quote: 105, then 102. Both
    // name the rest of the text after the opening quote, so "select 'abc" names abc. Unclosed
    // bracketed and double-quoted names produce the same pair.
    auto unclosed = [&](std::size_t from) {
        std::string rest(text.substr(from));
        errors.push_back({105, 15, "Unclosed quotation mark after the character string '" + rest + "'."});
        errors.push_back(syntaxError(rest));
    };
    // Reads a delimited run closed by `close`, where a doubled `close` stands for one.
    auto delimited = [&](std::size_t& i, char close) -> std::optional<std::string> {
        // On return, i stands just past the closing character, and 'it''s' yields it's.
        std::string value;
        std::size_t start = i;
        while (i < n) {
            if (text[i] == close) {
                if (i + 1 < n && text[i + 1] == close) {
                    value.push_back(close);
                    i += 2;
                    continue;
                }
                ++i;
                return value;
            }
            value.push_back(text[i++]);
        }
        unclosed(start);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < n;) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t begin = i;
        if (std::isspace(c)) {
            ++i;
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            // A line comment stops before its newline, which the whitespace branch then skips.
            while (i < n && text[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            int depth = 0;
            do {
                if (text.substr(i, 2) == "/*") {
                    ++depth;
                    i += 2;
                } else if (text.substr(i, 2) == "*/") {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            } while (depth > 0 && i < n);
            // An unclosed comment stops the scan. The tokens read so far are returned, but
            // parseBatch discards them because errors is not empty.
            if (depth > 0) {
                errors.push_back({113, 15, "Missing end comment mark '*/'."});
                return tokens;
            }
        } else if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < n && text[i + 1] == '\'')) {
            bool unicode = c != '\'';
            i += unicode ? 2 : 1;
            auto value = delimited(i, '\'');
            if (!value)
                return tokens;
            tokens.push_back({Token::Kind::String, *value, unicode, begin, i});
        } else if (c == '[' || c == '"') {
            ++i;
            auto value = delimited(i, c == '[' ? ']' : '"');
            if (!value)
                return tokens;
            tokens.push_back({Token::Kind::QuotedName, *value, false, begin, i});
        } else if (std::isdigit(c)) {
            // Digits and dots are read together, so 1.5, and even 1.2.3, is one Number. A leading
            // dot becomes a Symbol.
            while (i < n && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
                ++i;
            tokens.push_back({Token::Kind::Number, std::string(text.substr(begin, i - begin)), false, begin, i});
        } else if (isWordStart(c)) {
            while (i < n && isWordPart(static_cast<unsigned char>(text[i])))
                ++i;
            tokens.push_back({Token::Kind::Word, std::string(text.substr(begin, i - begin)), false, begin, i});
        } else {
            static const std::vector<std::string_view> pairs{">=", "<=", "<>", "!=", "!<", "!>"};
            // The two-character comparison operators become one token. Every other character,
            // including ';', is a one-byte Symbol.
            std::size_t len = std::find(pairs.begin(), pairs.end(), text.substr(i, 2)) != pairs.end() ? 2 : 1;
            i += len;
            tokens.push_back({Token::Kind::Symbol, std::string(text.substr(begin, len)), false, begin, i});
        }
    }
    return tokens;
}

Batch parseBatch(std::string_view text) {
    static const std::vector<std::string_view> starters{"backup",   "select", "begin", "commit",
                                                        "rollback", "set",    "use"};
    Batch batch;
    auto tokens = tokenize(text, batch.errors);
    // A lexical error fails the batch before any statement is parsed.
    if (!batch.errors.empty())
        return batch;
    std::vector<Token> current;
    auto flush = [&] {
        if (!current.empty())
            batch.statements.push_back(parseStatement(current, text, batch.errors));
        current.clear();
    };
    for (const auto& t : tokens) {
        if (t.kind == Token::Kind::Symbol && t.text == ";") {
            flush();
            continue;
        }
        // A starter word ends the statement before it wherever it appears, so "begin tran select
        // 1" is two statements without a semicolon. A bracketed [select] is a QuotedName and does
        // not split.
        if (!current.empty() && t.kind == Token::Kind::Word &&
            std::find(starters.begin(), starters.end(), lower(t.text)) != starters.end())
            flush();
        current.push_back(t);
    }
    flush();
    // A message from any statement fails the whole batch, so none of its statements runs.
    if (!batch.errors.empty())
        batch.statements.clear();
    return batch;
}

} // namespace corvessa::standin::sql
