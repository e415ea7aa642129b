#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>

namespace corvessa {

class Clock;

/// Fires once at every wall-clock minute, shortly after the minute has begun. A precise single-shot timer is
/// aimed at the next minute boundary each time, so no minute is skipped and none fires twice, as a coarse
/// 60-second interval timer can do.
class MinuteTimer : public QObject {
    Q_OBJECT
public:
    explicit MinuteTimer(const Clock& clock, QObject* parent = nullptr);

    /// How long after the minute boundary each tick is aimed, so that a timer firing a little early or a clock
    /// read a little late still falls inside the new minute.
    static constexpr int TickMarginMs = 200;

    /// Milliseconds from `now` until the next tick point (a minute boundary plus TickMarginMs) strictly after it:
    /// from 1 to 60000.
    static int millisecondsToNextTick(const QDateTime& now);

    /// Aims the timer at the next tick point. A tick is emitted at most once per wall-clock minute.
    void start();
    void stop();
    bool isActive() const;

signals:
    void tick();

private:
    void arm();
    void fired();
    const Clock& clock_;
    QTimer timer_;
    QDateTime lastTickMinute_;
};

} // namespace corvessa
