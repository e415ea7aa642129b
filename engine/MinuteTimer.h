#pragma once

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

    /// Milliseconds from `now` until the tick of the next minute (the boundary plus a small margin).
    static int millisecondsToNextTick(const QDateTime& now);

    void start();
    void stop();
    bool isActive() const;

signals:
    void tick();

private:
    void arm();
    const Clock& clock_;
    QTimer timer_;
};

} // namespace corvessa
