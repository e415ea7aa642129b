#include "engine/RunStop.h"

namespace corvessa {

void RunStop::request(std::string reason) {
    std::unique_lock lock(mutex_);
    if (!requested_) {
        requested_ = true;
        reason_ = std::move(reason);
    }
    changed_.notify_all();
    // A statement published a moment ago may not have reached the driver yet: give it the rest of SettleTime, or until
    // the run withdraws it.
    changed_.wait_until(lock, publishedAt_ + SettleTime, [this] { return statement_ == SQL_NULL_HSTMT; });
    if (statement_ != SQL_NULL_HSTMT && !cancelSent_) {
        cancelSent_ = true;
        SQLCancel(statement_);
    }
}

bool RunStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::string RunStop::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

bool RunStop::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return requested_; });
}

bool RunStop::publish(SQLHSTMT statement) {
    std::lock_guard lock(mutex_);
    if (requested_)
        return false;
    statement_ = statement;
    publishedAt_ = std::chrono::steady_clock::now();
    cancelSent_ = false;
    cancelledHere_ = false;
    return true;
}

void RunStop::afterCall(bool running) {
    std::unique_lock lock(mutex_);
    if (statement_ == SQL_NULL_HSTMT)
        return;
    if (!running) {
        statement_ = SQL_NULL_HSTMT;
        changed_.notify_all();
    } else if (requested_ && !cancelledHere_) {
        // The run's thread is between two calls of the statement: a cancel from here is the driver's ordinary case.
        cancelledHere_ = true;
        SQLCancel(statement_);
    }
}

void RunStop::withdraw() {
    std::lock_guard lock(mutex_);
    statement_ = SQL_NULL_HSTMT;
    changed_.notify_all();
}

} // namespace corvessa
