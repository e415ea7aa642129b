/*
 * Turns epoch milliseconds into a local QDateTime with a fixed UTC offset, and reads the wall
 * clock through it.
 */
#include "core/Clock.h"

#include <ctime>

namespace corvessa {

QDateTime localDateTimeAt(qint64 msecsSinceEpoch) {
    // Floors instead of truncating toward zero: -1500 ms gives -1 - 1 = -2 s, the second that
    // holds the moment.
    const time_t seconds = time_t(msecsSinceEpoch / 1000 - (msecsSinceEpoch % 1000 < 0 ? 1 : 0));
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr)
        return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime);
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::OffsetFromUTC, int(local.tm_gmtoff));
}

QDateTime SystemClock::now() const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return localDateTimeAt(qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

} // namespace corvessa
