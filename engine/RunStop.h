#pragma once

#include <sql.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace corvessa {

/// The one piece of state a backup run on its own thread shares with the thread that started it: the statement now
/// running, published so that the other thread can cancel it, and whether the run has been asked to stop, with the
/// reason. One mutex guards both, and the statement's freeing too: the run withdraws the statement here before it
/// frees it, so a cancel never reaches a freed handle.
///
/// A cancel is SQLCancel from the asking thread, which makes the driver send an attention; SQL Server then abandons
/// the backup cleanly and the call waiting on the run's thread returns at once with HY008. FreeTDS 1.3 ignores a
/// cancel that arrives before the statement has left the client, and mishandles one for a statement it does not hold
/// as running (it releases a lock it does not own), so a statement is cancelled only once it has been on its way for
/// a moment, and the run withdraws it as soon as the driver reports its end. Should the other thread's cancel still
/// come too early, the run cancels the statement itself when its next call returns.
class RunStop {
public:
    /// How long a published statement is given to reach the driver before another thread may cancel it.
    static constexpr std::chrono::milliseconds SettleTime{20};

    // --- from any thread ---

    /// Asks the run to stop, for `reason`: the statement now running is cancelled, a pause between connection
    /// attempts ends at once, and no later statement starts. Waits at most SettleTime. A second request keeps the
    /// first reason and cancels nothing again.
    void request(std::string reason);
    bool requested() const;
    /// The reason of the first request; empty when none came.
    std::string reason() const;

    // --- from the run's thread ---

    /// Waits `duration`; returns false, early, when a stop is asked for before or during the wait.
    bool pause(std::chrono::milliseconds duration);
    /// Publishes the statement that is about to run. Returns false, publishing nothing, when a stop has been asked
    /// for: the statement must then not start.
    bool publish(SQLHSTMT statement);
    /// Called after each call of the published statement returns. `running`: the driver still holds results of it
    /// that are not its end; false withdraws it. While it runs, a stop that was asked for cancels it from here.
    void afterCall(bool running);
    /// Withdraws the statement; called before it is freed, and whenever its end has been reported.
    void withdraw();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    std::string reason_;
    SQLHSTMT statement_ = SQL_NULL_HSTMT;
    std::chrono::steady_clock::time_point publishedAt_;
    bool cancelSent_ = false;    ///< the asking thread has cancelled the published statement
    bool cancelledHere_ = false; ///< the run's thread has
};

} // namespace corvessa
