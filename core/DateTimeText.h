#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

/// The user's date and time conventions, from which every date and time text of the program is made: log lines,
/// backup file names, the purge cut-off and the saved start time.
///
/// `shortDatePattern` uses the letters d, dd (day), m, mm (month), yy, yyyy (year); every "/" in it stands for
/// `dateSeparator`. Other characters are copied as they stand.
struct LocaleFormats {
    std::string dateSeparator = "/";
    std::string shortDatePattern = "m/d/yy";
    std::string timeSeparator = ":";
    bool hourLeadingZero = false; ///< "01:45:03" rather than "1:45:03"
    bool clock24 = true;          ///< false: 12-hour clock with a designator
    std::string amText = "AM";
    std::string pmText = "PM";
    bool designatorFirst = false; ///< the designator stands before the time (as in Chinese) rather than after it

    /// The conventions of a Qt locale, mapped to the pattern language above. A locale whose short date uses month
    /// names or has no separator keeps the defaults for the date; a two-digit year is widened to four digits.
    static LocaleFormats fromLocale(const QLocale& locale);

    /// The conventions of the user's locale (fromLocale of QLocale::system()).
    static LocaleFormats system();

    bool operator==(const LocaleFormats&) const = default;
};

/// The short date text, e.g. "2024/1/5".
std::string dateText(const LocaleFormats& formats, const QDate& date);

/// The long time text: the optional designator before, the hour, ":mm:ss", the optional designator after.
std::string longTimeText(const LocaleFormats& formats, const QTime& time);

/// The date text, a blank and the long time text; the time is left out when it is exactly 00:00:00.
std::string dateTimeText(const LocaleFormats& formats, const QDateTime& dateTime);

/// The start-time text "HH:mm": two-digit hour on the 24-hour clock, the time separator, two-digit minutes.
std::string startTimeText(const LocaleFormats& formats, const QTime& time);

/// Parses a text made by dateTimeText (or a date text alone) back into a local date-time.
/// Throws ConvertError "'<text>' is not a valid date and time" when it does not parse.
QDateTime parseDateTimeText(const LocaleFormats& formats, std::string_view text);

/// Parses a time of day: hours and minutes, optionally seconds and a designator, joined by the time separator.
/// Throws ConvertError "'<text>' is not a valid time" when it does not parse.
QTime parseTimeText(const LocaleFormats& formats, std::string_view text);

/// The minute a saved start time (`dbtime`) names, read as parseTimeText reads it, seconds dropped; none when the
/// text is not a time. The start time is compared by this minute, never by its spelling, so a text edited by hand
/// such as "1:5", "01:05" or " 01:05 " names 01:05.
std::optional<QTime> parseStartTime(const LocaleFormats& formats, std::string_view text);

} // namespace corvessa
