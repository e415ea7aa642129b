/*
 * Tests how scheduled backup days missed while the program was not running are found and logged.
 * lastRunText stores the last run as a UTC minute. plannedMoment maps a date and wall-clock time
 * to one moment across clock changes. findMissedRuns counts the missed days and keeps the newest
 * 31. missedScheduledRuns and logMissedRuns apply this to the settings, write log lines and move
 * lastrun forward.
 */
#include "engine/MissedRuns.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace corvessa {
namespace {

/// Runs the tests of this file in New York's zone: clocks go forward on 2026-03-08 at 02:00 (to 03:00) and back on
/// 2026-11-01 at 02:00 (to 01:00).
class NewYorkTime : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous TZ is saved so TearDown can restore it, or unset it if it was unset.
        const char* saved = std::getenv("TZ");
        savedZone_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
    void TearDown() override {
        if (savedZone_)
            ::setenv("TZ", savedZone_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    /// A moment given in UTC, as the clock shows it in local time.
    static QDateTime utc(int year, int month, int day, int hour, int minute, int second = 0) {
        // Converts the UTC moment to milliseconds and back through localDateTimeAt, so expected
        // values compare in local time as the code under test gives them.
        return localDateTimeAt(
            QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC).toMSecsSinceEpoch());
    }
    /// A local wall-clock moment outside the changes of the clocks.
    static QDateTime local(int year, int month, int day, int hour, int minute, int second = 0) {
        return localDateTimeAt(QDateTime(QDate(year, month, day), QTime(hour, minute, second)).toMSecsSinceEpoch());
    }

private:
    std::optional<std::string> savedZone_;
};

// The moment is at +08:00, so 01:45:59.900 on Dec 20 becomes 17:45 UTC on Dec 19, with the seconds
// dropped. Each bad string breaks exactly one part of the form, down to a trailing space.
TEST(LastRunText, IsTheUtcMinuteAndReadsBackOnlyInExactlyThatForm) {
    const QDateTime moment(QDate(2026, 12, 20), QTime(1, 45, 59, 900), Qt::OffsetFromUTC, 8 * 3600);
    EXPECT_EQ(lastRunText(moment), "2026-12-19T17:45Z");
    EXPECT_EQ(parseLastRunText("2026-12-19T17:45Z"), QDateTime(QDate(2026, 12, 19), QTime(17, 45), Qt::UTC));
    for (const char* bad : {"", "2026-12-19T17:45", "2026-12-19 17:45Z", "2026-02-30T17:45Z", "2026-12-19T24:00Z",
                            "0000-01-01T00:00Z", "2026-1-19T17:45Z", "+026-12-19T17:45Z", "2026-12-19T17:45Z "})
        EXPECT_EQ(parseLastRunText(bad), std::nullopt) << bad;
}

// In June New York is at UTC-4, so 01:45 is 05:45 UTC. On Nov 1 02:30 occurs once, in EST (UTC-5),
// giving 07:30 UTC.
TEST_F(NewYorkTime, PlannedMomentOfASkippedMinuteIsTheJumpAndOfARepeatedMinuteItsFirstOccurrence) {
    EXPECT_EQ(plannedMoment(QDate(2026, 6, 10), QTime(1, 45)), utc(2026, 6, 10, 5, 45));
    EXPECT_EQ(plannedMoment(QDate(2026, 3, 8), QTime(2, 30)), utc(2026, 3, 8, 7, 0)); // 03:00 EDT
    EXPECT_EQ(plannedMoment(QDate(2026, 3, 8), QTime(3, 0)), utc(2026, 3, 8, 7, 0));
    EXPECT_EQ(plannedMoment(QDate(2026, 11, 1), QTime(1, 30)), utc(2026, 11, 1, 5, 30)); // 01:30 EDT, not EST
    EXPECT_EQ(plannedMoment(QDate(2026, 11, 1), QTime(2, 30)), utc(2026, 11, 1, 7, 30));
    EXPECT_EQ(plannedMoment(QDate(2026, 11, 1), QTime(1, 30)).offsetFromUtc(), -4 * 3600);
}

// after is the last run and upTo is now; handled is a date whose run the live schedule covers
// itself, so it is not counted as missed; latest lists the dates kept.
struct Window {
    const char* name;
    QDateTime after, upTo;
    QTime time;
    std::optional<QDate> handled;
    std::int64_t count;
    std::vector<QDate> latest;
};

TEST_F(NewYorkTime, MissedDaysAreThoseWhoseMinutePassedAfterTheLastRunAndNotAfterNow) {
    const QTime at0145(1, 45);
    const QDate june11(2026, 6, 11);
    std::vector<QDate> thirtyOneDays;
    // The 31 days ending on July 21, from June 21 on.
    for (int i = 0; i < 31; ++i)
        thirtyOneDays.push_back(QDate(2026, 7, 21).addDays(i - 30));
    // Forty days off: June 11 to July 21 is 20 + 21 = 41 missed days. Spring forward: 07:00 UTC on
    // Mar 8 is the jump to 03:00 EDT, so 02:30 counts at that moment and not a minute earlier.
    // Fall back: 06:30 UTC is the second 01:30, but the planned moment is the first one at 05:30
    // UTC, which already ran.
    const Window windows[] = {
        {"the day after, past the minute",
         local(2026, 6, 10, 1, 45),
         local(2026, 6, 11, 9, 0),
         at0145,
         {},
         1,
         {june11}},
        {"the same day", local(2026, 6, 11, 1, 45), local(2026, 6, 11, 23, 0), at0145, {}, 0, {}},
        {"the day after, before the minute",
         local(2026, 6, 10, 1, 45),
         local(2026, 6, 11, 1, 44, 59),
         at0145,
         {},
         0,
         {}},
        {"at the minute itself, not handled",
         local(2026, 6, 10, 1, 45),
         local(2026, 6, 11, 1, 45),
         at0145,
         {},
         1,
         {june11}},
        {"at the minute the schedule handles",
         local(2026, 6, 10, 1, 45),
         local(2026, 6, 11, 1, 45),
         at0145,
         june11,
         0,
         {}},
        {"five days off",
         local(2026, 6, 10, 1, 45),
         local(2026, 6, 15, 8, 0),
         at0145,
         {},
         5,
         {june11, QDate(2026, 6, 12), QDate(2026, 6, 13), QDate(2026, 6, 14), QDate(2026, 6, 15)}},
        {"the clock set back", local(2026, 6, 10, 1, 45), local(2026, 6, 1, 8, 0), at0145, {}, 0, {}},
        {"a plan saved after the minute", local(2026, 6, 11, 9, 0), local(2026, 6, 11, 9, 5), at0145, {}, 0, {}},
        {"forty days: the last 31 are kept",
         local(2026, 6, 10, 1, 45),
         local(2026, 7, 21, 1, 50),
         at0145,
         {},
         41,
         thirtyOneDays},
        {"spring forward skips 02:30",
         utc(2026, 3, 7, 7, 30),
         utc(2026, 3, 8, 7, 0),
         QTime(2, 30),
         {},
         1,
         {QDate(2026, 3, 8)}},
        {"spring forward, a minute before the jump",
         utc(2026, 3, 7, 7, 30),
         utc(2026, 3, 8, 6, 59),
         QTime(2, 30),
         {},
         0,
         {}},
        {"fall back: 01:30 again after it ran",
         utc(2026, 11, 1, 5, 30),
         utc(2026, 11, 1, 6, 30),
         QTime(1, 30),
         {},
         0,
         {}},
        {"fall back: the second 01:30 handled after a day off",
         utc(2026, 10, 31, 5, 30),
         utc(2026, 11, 1, 6, 30),
         QTime(1, 30),
         QDate(2026, 11, 1),
         0,
         {}},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        const MissedRuns missed = findMissedRuns(w.after, w.upTo, w.time, w.handled);
        EXPECT_EQ(missed.count, w.count);
        EXPECT_EQ(missed.latest, w.latest);
        // lastMoment is checked only when dates were kept, against the planned moment of the
        // newest one.
        if (!w.latest.empty()) {
            EXPECT_EQ(missed.lastMoment, plannedMoment(w.latest.back(), w.time));
        }
    }
}

TEST_F(NewYorkTime, YearsOffAreCountedWithoutVisitingEveryDay) {
    const auto started = std::chrono::steady_clock::now();
    // With Jan 1, 1950 handled, the count is every day from June 11, 1900 to June 11, 2026 but
    // one.
    const MissedRuns missed =
        findMissedRuns(local(1900, 6, 10, 1, 45), local(2026, 6, 11, 9, 0), QTime(1, 45), QDate(1950, 1, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(missed.count, QDate(1900, 6, 10).daysTo(QDate(2026, 6, 11)) - 1);
    ASSERT_EQ(missed.latest.size(), 31u);
    EXPECT_EQ(missed.latest.back(), QDate(2026, 6, 11));
    // The kept dates are the 31 ending on June 11, from May 12 on.
    EXPECT_EQ(missed.latest.front(), QDate(2026, 5, 12));
}

class MissedRunLog : public NewYorkTime {
protected:
    void SetUp() override {
        NewYorkTime::SetUp();
        formats.dateSeparator = "/";
        formats.shortDatePattern = "yyyy/m/d";
        formats.hourLeadingZero = false;
        // lastrun is the 01:45 run of June 10, so missed days start on June 11.
        settings = {"2", "db01", "sa", "secret", "sales,hr", "01:45", "/b/", 7, lastRunText(local(2026, 6, 10, 1, 45))};
    }
    std::vector<std::string> lines() const { return log.readLines(); }

    QTemporaryDir dir;
    BackupLog log{dir.path().toStdString() + "/" + LogFileName};
    LocaleFormats formats;
    BackupSettings settings;
};

TEST_F(MissedRunLog, OneLinePerMissedDayNamingItsPlannedDateAndLastRunMovesToTheLast) {
    const QDateTime now = local(2026, 6, 12, 9, 3, 7);
    // At 09:03:07 on June 12, the runs of June 11 and June 12 have passed: two days.
    const MissedRuns missed = missedScheduledRuns(settings, formats, now);
    EXPECT_EQ(missed.count, 2);
    logMissedRuns(settings, formats, log, now, missed);
    // Each line is stamped with now, with no leading zero on the hour, and names the planned date
    // and time.
    EXPECT_EQ(lines(), (std::vector<std::string>{"2026/6/12 9:03:07 定时备份未执行（计划时间：2026/6/11 01:45）",
                                                 "2026/6/12 9:03:07 定时备份未执行（计划时间：2026/6/12 01:45）"}));
    // lastrun moves to the newest missed moment, so asking again later the same day finds nothing.
    EXPECT_EQ(settings.lastrun, lastRunText(local(2026, 6, 12, 1, 45)));

    EXPECT_FALSE(missedScheduledRuns(settings, formats, local(2026, 6, 12, 23, 0)).any()) << "the same day again";
}

TEST_F(MissedRunLog, MoreThanThirtyOneDaysGiveTheCountThenTheLastThirtyOne) {
    const QDateTime now = local(2026, 8, 1, 12, 0);
    logMissedRuns(settings, formats, log, now, missedScheduledRuns(settings, formats, now));
    const std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), 32u);
    // June 11 to Aug 1 is 20 + 31 + 1 = 52 days; one count line comes first, then the 31 dates
    // from July 2 to Aug 1.
    EXPECT_EQ(written[0], "2026/8/1 12:00:00 定时备份共有52天未执行，以下是最近31天");
    EXPECT_EQ(written[1], "2026/8/1 12:00:00 定时备份未执行（计划时间：2026/7/2 01:45）");
    EXPECT_EQ(written[31], "2026/8/1 12:00:00 定时备份未执行（计划时间：2026/8/1 01:45）");
}

TEST_F(MissedRunLog, NothingIsMissedWithoutAPlanOrAReadableLastRun) {
    const QDateTime later = local(2026, 6, 20, 12, 0);
    struct Case {
        const char* name;
        std::string BackupSettings::*field;
        const char* value;
    } cases[] = {
        {"no database", &BackupSettings::dblist, ",,"},
        {"no start time", &BackupSettings::dbtime, ""},
        {"start time unreadable", &BackupSettings::dbtime, "1:4x"},
        {"no login", &BackupSettings::dbmode, ""},
        {"no last run", &BackupSettings::lastrun, ""},
        {"last run unreadable", &BackupSettings::lastrun, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupSettings changed = settings;
        // Each case changes one field of a copy of the valid settings through a member pointer, so
        // only that field can make the result empty.
        changed.*c.field = c.value;
        EXPECT_FALSE(missedScheduledRuns(changed, formats, later).any());
    }
}

} // namespace
} // namespace corvessa
