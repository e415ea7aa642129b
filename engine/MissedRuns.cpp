/*
 * Finds the daily scheduled runs missed between the last recorded run and now, and logs them.
 * lastrun is kept as UTC text (lastRunText, parseLastRunText). plannedMoment maps a local date and
 * start time to an instant, even across clock changes. findMissedRuns counts the dates whose
 * planned instant falls in the gap and keeps only the latest few. missedRunLines and logMissedRuns
 * turn the result into log lines and advance lastrun.
 */
#include "engine/MissedRuns.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/SplitText.h"

#include <algorithm>
#include <cstdio>

namespace corvessa {
namespace {

constexpr qint64 SecondsPerDay = 86400;

/// The local wall-clock reading of a moment, as seconds on a scale without offsets.
qint64 wallSeconds(qint64 utcSeconds) {
    // The offset is the one in force at that moment, so seconds on either side of a clock change
    // map to different readings.
    return utcSeconds + localDateTimeAt(utcSeconds * 1000).offsetFromUtc();
}

int digits(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::string lastRunText(const QDateTime& moment) {
    const QDateTime utc = moment.toUTC();
    char text[32];
    // Always 17 characters, e.g. 2024-01-05T01:45Z, the exact shape parseLastRunText accepts;
    // seconds are dropped.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", utc.date().year(), utc.date().month(),
                  utc.date().day(), utc.time().hour(), utc.time().minute());
    return text;
}

std::optional<QDateTime> parseLastRunText(std::string_view text) {
    if (text.size() != 17 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != 'Z')
        return std::nullopt;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2);
    const QDate date(year, month, day);
    if (year < 1 || !date.isValid() || !QTime::isValid(hour, minute, 0))
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute), Qt::UTC);
}

QDateTime plannedMoment(const QDate& date, const QTime& time) {
    const qint64 wanted = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    // The offsets in force a day before and a day after: the moment lies between, whatever the zone.
    const qint64 early = wanted - localDateTimeAt((wanted - SecondsPerDay) * 1000).offsetFromUtc();
    const qint64 late = wanted - localDateTimeAt((wanted + SecondsPerDay) * 1000).offsetFromUtc();
    // Take a zone that goes from +1 to +2 at 01:00 UTC, where 02:30 local is skipped. early is
    // 01:30 UTC, which reads 03:30, and late is 00:30 UTC, which reads 01:30, so neither shows the
    // wanted minute.
    const bool earlyShows = wallSeconds(early) == wanted;
    const bool lateShows = wallSeconds(late) == wanted;
    qint64 moment;
    // When the same zone goes back instead, both candidates read 02:30, an hour apart, and the
    // earlier one wins.
    if (earlyShows || lateShows) {
        // Both show it when the minute happens twice: the first counts.
        moment = earlyShows && lateShows ? std::min(early, late) : earlyShows ? early : late;
    } else {
        // The clocks jump over it: find the jump, the first moment whose reading is past the wanted one.
        qint64 below = std::min(early, late);
        qint64 atOrAbove = std::max(early, late);
        if (wallSeconds(below) >= wanted || wallSeconds(atOrAbove) < wanted)
            return localDateTimeAt(early * 1000); // more than one change within the day: not seen in any zone
        // Bisection keeps below reading before the wanted minute and atOrAbove reading at or past
        // it. It ends on the first second past the gap; in the example above that is 01:00 UTC,
        // shown as 03:00.
        while (atOrAbove - below > 1) {
            const qint64 middle = below + (atOrAbove - below) / 2;
            (wallSeconds(middle) < wanted ? below : atOrAbove) = middle;
        }
        moment = atOrAbove;
    }
    return localDateTimeAt(moment * 1000);
}

bool planIsSet(const BackupSettings& settings) {
    return !settings.dbmode.empty() && !settings.ServerIP.empty() && !settings.dbtime.empty() &&
           !SplitText(settings.dblist, ",").empty();
}

MissedRuns findMissedRuns(const QDateTime& after, const QDateTime& upTo, const QTime& time,
                          std::optional<QDate> handledDate) {
    MissedRuns missed;
    missed.time = time;
    if (!(after < upTo))
        return missed;
    const QDate first = localDateTimeAt(after.toMSecsSinceEpoch()).date();
    const qint64 days = first.daysTo(localDateTimeAt(upTo.toMSecsSinceEpoch()).date());
    const auto check = [&](const QDate& day) {
        if (day == handledDate)
            return;
        const QDateTime moment = plannedMoment(day, time);
        // The window is open at after and closed at upTo: a run planned exactly at the recorded
        // last run is not missed again, while one planned exactly at now is.
        if (moment > after && moment <= upTo) {
            ++missed.count;
            missed.latest.push_back(day);
            missed.lastMoment = moment;
        }
    };
    // The days near either end are looked at one by one. The days strictly between the first and the last local
    // date are all missed (their minute lies after the one and before the other), so only their number is needed.
    const qint64 oneByOneFrom = days > 2 * (MissedRunLinesKept + 1) ? days - MissedRunLinesKept - 1 : 0;
    // With K lines kept and a span of more than 2(K+1) days, only the first date and the last K+2
    // dates are checked. The dates between them are counted in bulk, less one when the handled
    // date falls among them.
    if (oneByOneFrom > 0) {
        check(first);
        const QDate firstCounted = first.addDays(1), lastCounted = first.addDays(oneByOneFrom - 1);
        missed.count += oneByOneFrom - 1;
        if (handledDate && *handledDate >= firstCounted && *handledDate <= lastCounted)
            --missed.count;
    }
    for (qint64 i = oneByOneFrom; i <= days; ++i)
        check(first.addDays(i));
    // Days were appended oldest first, so the erase keeps the latest K. The tail's dates before
    // the last all lie inside the window, so even with one handled date at least K of them are
    // there.
    if (missed.latest.size() > std::size_t(MissedRunLinesKept))
        missed.latest.erase(missed.latest.begin(), missed.latest.end() - MissedRunLinesKept);
    return missed;
}

namespace LogLine {

std::string runMissed(std::string_view dateTimeText, std::string_view plannedDateText,
                      std::string_view plannedTimeText) {
    std::string line(dateTimeText);
    line.append(" 定时备份未执行（计划时间：").append(plannedDateText).append(" ").append(plannedTimeText).append("）");
    return line;
}

std::string runsMissed(std::string_view dateTimeText, std::int64_t count, int kept) {
    std::string line(dateTimeText);
    line.append(" 定时备份共有")
        .append(std::to_string(count))
        .append("天未执行，以下是最近")
        .append(std::to_string(kept))
        .append("天");
    return line;
}

} // namespace LogLine

std::vector<std::string> missedRunLines(const LocaleFormats& formats, const QDateTime& now, const MissedRuns& missed) {
    std::vector<std::string> lines;
    const std::string stamp = dateTimeText(formats, now);
    // The summary line appears only when more days were missed than are listed, and every line
    // carries the same stamp of now.
    if (missed.count > std::int64_t(missed.latest.size()))
        lines.push_back(LogLine::runsMissed(stamp, missed.count, int(missed.latest.size())));
    const std::string planned = startTimeText(formats, missed.time);
    for (const QDate& day : missed.latest)
        lines.push_back(LogLine::runMissed(stamp, dateText(formats, day), planned));
    return lines;
}

MissedRuns missedScheduledRuns(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now,
                               std::optional<QDate> handledDate) {
    if (!planIsSet(settings))
        return {};
    const std::optional<QDateTime> last = parseLastRunText(settings.lastrun);
    if (!last)
        return {};
    const std::optional<QTime> time = parseStartTime(formats, settings.dbtime);
    return time ? findMissedRuns(*last, now, *time, handledDate) : MissedRuns{};
}

void logMissedRuns(BackupSettings& settings, const LocaleFormats& formats, const BackupLog& log, const QDateTime& now,
                   const MissedRuns& missed) {
    if (!missed.any())
        return;
    // lastrun moves to the planned moment of the latest missed day, not to now, so a later check
    // looks only past it; the settings are changed here only in memory.
    settings.lastrun = lastRunText(missed.lastMoment);
    for (const std::string& line : missedRunLines(formats, now, missed))
        log.AppendLogLine(line);
}

} // namespace corvessa
