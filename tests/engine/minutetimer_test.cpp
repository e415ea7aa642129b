/*
 * Tests the delay MinuteTimer computes to its next tick, and that start and stop switch isActive.
 */
#include "engine/MinuteTimer.h"

#include "core/Clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

// The delay reaches the next minute boundary plus a 200 ms margin. At 01:44:59.999 that is 1 + 200
// = 201. At 01:45:00.200 the margin has just passed, so the next tick is a full 60000 away. At
// 23:59:59.900 it is 100 + 200 = 300, across midnight.
TEST(MinuteTimer, AimsAtTheNextMinuteBoundaryPlusTheMargin) {
    struct Case {
        QTime now;
        int expected;
    } cases[] = {
        {QTime(1, 44, 59, 999), 201},  {QTime(1, 45, 0, 0), 200},    {QTime(1, 45, 0, 199), 1},
        {QTime(1, 45, 0, 200), 60000}, {QTime(1, 45, 30, 0), 30200}, {QTime(23, 59, 59, 900), 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.toString("HH:mm:ss.zzz").toStdString());
        EXPECT_EQ(MinuteTimer::millisecondsToNextTick(QDateTime(QDate(2024, 1, 5), c.now)), c.expected);
    }
}

TEST(MinuteTimer, StartsAndStops) {
    int argc = 0;
    // The timer needs a Qt application object; argc lives in a variable because QCoreApplication
    // keeps a reference to it.
    QCoreApplication app(argc, nullptr);
    FixedClock clock(QDateTime(QDate(2024, 1, 5), QTime(1, 45, 30)));
    MinuteTimer timer(clock);
    EXPECT_FALSE(timer.isActive());
    timer.start();
    EXPECT_TRUE(timer.isActive());
    timer.stop();
    EXPECT_FALSE(timer.isActive());
}

} // namespace
} // namespace corvessa
