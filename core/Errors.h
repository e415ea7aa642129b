#pragma once

#include <stdexcept>
#include <string>

namespace corvessa {

/// Base of every error the program raises. The message is UTF-8 and is shown to the operator as it stands.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A failure reported by the data layer or the SQL Server. Carries the server's native message number
/// (0 when the failure arose in the client) and the ODBC state, so outcomes can be told apart by number.
class DataError : public Error {
public:
    explicit DataError(const std::string& message, long nativeError = 0, std::string sqlState = {})
        : Error(message), nativeError_(nativeError), sqlState_(std::move(sqlState)) {}
    long nativeError() const { return nativeError_; }
    const std::string& sqlState() const { return sqlState_; }

private:
    long nativeError_;
    std::string sqlState_;
};

/// A file could not be created, opened, read, written or closed.
class IoError : public Error {
public:
    using Error::Error;
};

/// A text could not be converted: between encodings, or into a number, a date or a time.
class ConvertError : public Error {
public:
    using Error::Error;
};

} // namespace corvessa
