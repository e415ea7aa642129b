#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The T-SQL the stand-in understands: a lexer that follows SQL Server's quoting rules and a parser for the few
/// statement forms the program and the tests send.
namespace corvessa::standin::sql {

/// One lexical token. Quoted names and string literals carry their unquoted text (doubled quotes undone).
struct Token {
    enum class Kind { Word, QuotedName, String, Number, Symbol };
    Kind kind;
    std::string text;
    bool unicode = false;           ///< a string written N'...'
    std::size_t begin = 0, end = 0; ///< byte range in the batch text
};

/// A server message produced while compiling a batch.
struct Message {
    int number;
    int severity;
    std::string text;
};

/// A value a SELECT list item yields.
struct SelectItem {
    enum class Kind { Int, Text, Variable };
    Kind kind;
    std::string value; ///< digits, the text, or the variable name in lower case (@@spid)
    std::string alias;
};

/// One statement of a batch.
struct Statement {
    enum class Kind {
        Backup,
        Catalogue,
        Select,
        BeginTran,
        Commit,
        Rollback,
        SetImplicitTransactions,
        Set,
        Use,
        Other
    };
    Kind kind = Kind::Other;
    std::string text;     ///< the statement's source text
    std::string database; ///< Backup, Use: the database name, unquoted
    std::string path;     ///< Backup: the disk path
    std::string setName;  ///< Backup: the NAME option
    bool init = false;    ///< Backup: INIT or FORMAT given (overwrite instead of append)
    int stats = 0;        ///< Backup: the STATS step in percent (10 when given without a value); 0 when not given
    bool on = false;      ///< SetImplicitTransactions
    std::vector<SelectItem> items;
    std::string near; ///< Other: the text SQL Server names in its syntax error "Incorrect syntax near '...'."
};

/// A batch either compiles into statements or fails as a whole with its syntax errors, as on SQL Server.
struct Batch {
    std::vector<Statement> statements;
    std::vector<Message> errors;
};

/// Splits text into tokens; on an unterminated quote, name or comment fills `errors` (105 + 102 or 113).
std::vector<Token> tokenize(std::string_view text, std::vector<Message>& errors);

/// Compiles a batch.
Batch parseBatch(std::string_view text);

/// SQL Server's syntax error 102 ("Incorrect syntax near '...'.").
Message syntaxError(std::string_view near);

} // namespace corvessa::standin::sql
