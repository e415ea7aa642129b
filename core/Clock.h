#pragma once

#include <QDateTime>

namespace corvessa {

/// The source of "now". The program uses SystemClock; tests of the schedule, the log and the purge use a
/// clock they set, so they never wait or sleep.
class Clock {
public:
    virtual ~Clock() = default;
    /// The current local date and time, in whole milliseconds.
    virtual QDateTime now() const = 0;
};

/// The wall clock of the machine, in local time.
class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

/// A clock that shows whatever time it was last given; for tests.
class FixedClock final : public Clock {
public:
    explicit FixedClock(QDateTime now = {}) : now_(std::move(now)) {}
    QDateTime now() const override { return now_; }
    void set(QDateTime now) { now_ = std::move(now); }

private:
    QDateTime now_;
};

} // namespace corvessa
