#include "engine/MinuteTimer.h"

#include "core/Clock.h"

namespace corvessa {

namespace {

QDateTime minuteOf(const QDateTime& moment) {
    return QDateTime(moment.date(), QTime(moment.time().hour(), moment.time().minute()));
}

} // namespace

MinuteTimer::MinuteTimer(const Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &MinuteTimer::fired);
}

int MinuteTimer::millisecondsToNextTick(const QDateTime& now) {
    const QTime time = now.time();
    const int intoMinute = time.second() * 1000 + time.msec();
    const int wait = TickMarginMs - intoMinute;
    return wait > 0 ? wait : wait + 60000;
}

void MinuteTimer::start() {
    arm();
}

void MinuteTimer::stop() {
    timer_.stop();
}

bool MinuteTimer::isActive() const {
    return timer_.isActive();
}

void MinuteTimer::arm() {
    timer_.start(millisecondsToNextTick(clock_.now()));
}

void MinuteTimer::fired() {
    const QDateTime minute = minuteOf(clock_.now());
    arm();
    // A timer that fires before its boundary (the wall clock was set back, or slewed) lands in a minute that has
    // already ticked; it only re-aims.
    if (minute == lastTickMinute_)
        return;
    lastTickMinute_ = minute;
    emit tick();
}

} // namespace corvessa
