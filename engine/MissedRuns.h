#pragma once

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

class BackupLog;
struct BackupSettings;
struct LocaleFormats;

/// How many missed days get a line each; when more were missed, one line before them gives their number.
inline constexpr int MissedRunLinesKept = 31;

/// The stored form of `lastrun`: the moment's minute in UTC, "yyyy-mm-ddThh:mmZ". UTC keeps it exact when the
/// clocks change for daylight saving, when a local minute can happen twice or not at all.
std::string lastRunText(const QDateTime& moment);

/// Reads a `lastrun` text back as a UTC date-time; nullopt for anything not in exactly that form.
std::optional<QDateTime> parseLastRunText(std::string_view text);

/// The moment at which the saved minute is reached on a local date: the first moment at which the local clock shows
/// `time` or later on that date. A minute the clocks skip (02:30 on a spring-forward night) is reached when the clocks
/// jump over it; a minute that happens twice (01:30 on a fall-back night) is reached at its first occurrence. The
/// result carries the zone's offset at that moment.
QDateTime plannedMoment(const QDate& date, const QTime& time);

/// Whether the settings hold a plan the scheduled run would carry out: the login, the start time and at least one
/// database.
bool planIsSet(const BackupSettings& settings);

/// The days whose planned moment passed without a run.
struct MissedRuns {
    std::int64_t count = 0;    ///< every missed day
    std::vector<QDate> latest; ///< the local dates of the last MissedRunLinesKept of them, oldest first
    QDateTime lastMoment;      ///< the planned moment of the last of them
    QTime time;                ///< the saved start time
    bool any() const { return count > 0; }
};

/// The days whose planned moment of `time` lies after `after` and not after `upTo`. `handledDate` is a local date
/// whose run is being handled now (the schedule is due at this minute), so it is not missed whatever its moment. A
/// clock that went backwards (`upTo` before `after`) misses nothing. The work does not grow with the number of days.
MissedRuns findMissedRuns(const QDateTime& after, const QDateTime& upTo, const QTime& time,
                          std::optional<QDate> handledDate = {});

namespace LogLine {
/// "<date-time> 定时备份未执行（计划时间：<date> HH:MM）": the scheduled run of that day did not happen.
std::string runMissed(std::string_view dateTimeText, std::string_view plannedDateText,
                      std::string_view plannedTimeText);
/// "<date-time> 定时备份共有<count>天未执行，以下是最近<kept>天": stands before the last lines when more were missed.
std::string runsMissed(std::string_view dateTimeText, std::int64_t count, int kept);
} // namespace LogLine

/// The log lines for missed days: one per day of `missed.latest`, after a count line when more were missed.
std::vector<std::string> missedRunLines(const LocaleFormats& formats, const QDateTime& now, const MissedRuns& missed);

/// The check made at start, at each minute tick and when a run ends: the days since `lastrun` whose saved minute
/// passed without a run. `handledDate` as for findMissedRuns. Nothing is missed without a plan (planIsSet), with an
/// empty or unreadable `lastrun`, or with a start time that does not parse.
MissedRuns missedScheduledRuns(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now,
                               std::optional<QDate> handledDate = {});

/// Moves `lastrun` to the last missed moment, then appends the lines of the missed days to the log; so a day is
/// reported once even when the log cannot take its line. The caller saves `lastrun`. Throws IoError when a line
/// cannot be written.
void logMissedRuns(BackupSettings& settings, const LocaleFormats& formats, const BackupLog& log, const QDateTime& now,
                   const MissedRuns& missed);

} // namespace corvessa
