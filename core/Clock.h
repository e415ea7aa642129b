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

/// The local date and time of a moment, carrying the zone's offset at that moment. localtime_r reads the zone rules
/// once, where a QDateTime in local time looks at the zone file again for every value; the purge and the log take
/// the time once per deleted file.
QDateTime localDateTimeAt(qint64 msecsSinceEpoch);

/// The wall clock of the machine, in local time.
class SystemClock final : public Clock {
public:
    QDateTime now() const override;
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
