#include "core/DateTimeText.h"

#include "core/Errors.h"

#include <QString>

#include <optional>

namespace corvessa {

namespace {

/// The date form used when the locale's short date cannot be written in the pattern language (month or day
/// names, no separator): the system default "m/d/yy" with its year widened like every other two-digit year.
constexpr const char* FallbackDatePattern = "m/d/yyyy";

/// Length of the run of `c` starting at `i` in a Qt format.
qsizetype runLength(const QString& format, qsizetype i) {
    qsizetype end = i;
    while (end < format.size() && format[end] == format[i])
        ++end;
    return end - i;
}

/// One character of a Qt format as a QString, keeping a surrogate pair whole.
QString characterAt(const QString& format, qsizetype i) {
    return format.mid(i, format[i].isHighSurrogate() && i + 1 < format.size() ? 2 : 1);
}

/// Invisible direction marks (Arabic short dates put one before each "/") are never the separator.
bool isFormatMark(QChar c) {
    return c.category() == QChar::Other_Format;
}

struct DateForm {
    std::string separator;
    std::string pattern;
};

/// Maps Qt's short date format ("yyyy/M/d", "dd.MM.yy 'г'.") to the pattern language, or nothing when the form
/// has names, other fields, no separator, or literal text the pattern language would read as fields.
std::optional<DateForm> mapShortDate(const QString& format) {
    QString separator;
    for (qsizetype i = 0; i < format.size() && separator.isEmpty(); ++i) {
        if (format[i] == u'\'') {
            i = format.indexOf(u'\'', i + 1);
            if (i < 0)
                break;
        } else if (!format[i].isLetter() && !isFormatMark(format[i])) {
            separator = characterAt(format, i);
        }
    }
    if (separator.isEmpty())
        return std::nullopt;

    std::string pattern;
    int days = 0, months = 0, years = 0;
    auto literal = [&](const QString& text) {
        for (QChar c : text)
            if (c == u'/' || QStringLiteral("dDmMyY").contains(c))
                return false;
        pattern += text.toStdString();
        return true;
    };
    for (qsizetype i = 0; i < format.size();) {
        QChar c = format[i];
        if (c == u'\'') {
            qsizetype close = format.indexOf(u'\'', i + 1);
            if (close < 0)
                return std::nullopt;
            QString text = close == i + 1 ? QStringLiteral("'") : format.mid(i + 1, close - i - 1);
            if (!literal(text))
                return std::nullopt;
            i = close + 1;
        } else if (c.isLetter() && c.unicode() < 128) {
            qsizetype n = runLength(format, i);
            if (c == u'd' && n <= 2) {
                pattern += n == 1 ? "d" : "dd";
                ++days;
            } else if (c == u'M' && n <= 2) {
                pattern += n == 1 ? "m" : "mm";
                ++months;
            } else if (c == u'y') {
                pattern += "yyyy"; // "yy" widened: four-digit years everywhere
                ++years;
            } else {
                return std::nullopt;
            }
            i += n;
        } else if (format.mid(i, separator.size()) == separator) {
            pattern += '/';
            i += separator.size();
        } else {
            QString text = characterAt(format, i);
            if (!literal(text))
                return std::nullopt;
            i += text.size();
        }
    }
    if (days != 1 || months != 1 || years != 1)
        return std::nullopt;
    return DateForm{separator.toStdString(), pattern};
}

/// Reads the hour field, the designator's place and the separator after the hour from Qt's long time format
/// ("h:mm:ss AP t", "t HH:mm:ss", "AP h.mm.ss t"). Qt's "h" is the 12-hour clock only when the format shows a
/// designator; "H" is always the 24-hour clock.
void mapLongTime(const QString& format, LocaleFormats& formats) {
    qsizetype hour = -1, hourLength = 0, designator = -1;
    for (qsizetype i = 0; i < format.size();) {
        QChar c = format[i];
        if (c == u'\'') {
            qsizetype close = format.indexOf(u'\'', i + 1);
            i = close < 0 ? format.size() : close + 1;
            continue;
        }
        qsizetype n = runLength(format, i);
        if ((c == u'h' || c == u'H') && hour < 0) {
            hour = i;
            hourLength = n;
        } else if ((c == u'a' || c == u'A') && designator < 0) {
            designator = i;
        }
        i += n;
    }
    if (hour < 0)
        return;
    formats.hourLeadingZero = hourLength >= 2;
    formats.clock24 = format[hour] == u'H' || designator < 0;
    formats.designatorFirst = designator >= 0 && designator < hour;
    // The separator stands right after the hour; a form that joins hour and minutes with words keeps ":".
    qsizetype next = hour + hourLength;
    while (next < format.size() && isFormatMark(format[next]))
        ++next;
    if (next < format.size() && !format[next].isLetter() && format[next] != u'\'')
        formats.timeSeparator = characterAt(format, next).toStdString();
}

void appendNumber(std::string& out, int value, size_t width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0)
        out += '-';
    if (digits.size() < width)
        out.append(width - digits.size(), '0');
    out += digits;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

/// A read position in a text being parsed. Works on bytes: every literal it matches is compared byte for byte.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }

    size_t skipBlanks() {
        size_t start = pos_;
        while (pos_ < text_.size() && isBlank(text_[pos_]))
            ++pos_;
        return pos_ - start;
    }

    bool consume(std::string_view expected) {
        if (text_.substr(pos_).substr(0, expected.size()) != expected)
            return false;
        pos_ += expected.size();
        return true;
    }

    /// Length of the longest of the texts that stands here, ASCII letters compared without case; 0 when none.
    size_t matchLength(std::string_view candidate) const {
        if (candidate.empty() || text_.size() - pos_ < candidate.size())
            return 0;
        for (size_t i = 0; i < candidate.size(); ++i)
            if (lowerAscii(text_[pos_ + i]) != lowerAscii(candidate[i]))
                return 0;
        return candidate.size();
    }
    void advance(size_t n) { pos_ += n; }

    /// A separator with blanks allowed on either side; a blank separator is matched by the blanks alone.
    bool separator(std::string_view separator) {
        size_t start = pos_;
        size_t blanks = skipBlanks();
        if (consume(separator)) {
            skipBlanks();
            return true;
        }
        bool blankSeparator = !separator.empty() && separator.find_first_not_of(" \t") == std::string_view::npos;
        if (blankSeparator && blanks > 0)
            return true;
        pos_ = start;
        return false;
    }

    /// An unsigned number of one to `maxDigits` digits, not followed by a further digit.
    std::optional<int> number(size_t maxDigits, size_t* digitCount = nullptr) {
        size_t start = pos_;
        int value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (pos_ - start == maxDigits)
                return std::nullopt;
            value = value * 10 + (text_[pos_++] - '0');
        }
        if (pos_ == start)
            return std::nullopt;
        if (digitCount)
            *digitCount = pos_ - start;
        return value;
    }

    size_t position() const { return pos_; }
    void reset(size_t position) { pos_ = position; }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

/// A year of one or two digits falls into the hundred years from 50 years before the current year.
int widenTwoDigitYear(int year) {
    int base = QDate::currentDate().year() - 50;
    year += base / 100 * 100;
    return year < base ? year + 100 : year;
}

/// Reads a date written with the short date pattern: its fields in the pattern's order with one or two digits
/// (one to four for the year), its separators and literal text.
std::optional<QDate> parseDate(Cursor& cursor, const LocaleFormats& formats) {
    int day = -1, month = -1, year = -1;
    const std::string& pattern = formats.shortDatePattern;
    for (size_t i = 0; i < pattern.size();) {
        char c = lowerAscii(pattern[i]);
        if (c == 'd' || c == 'm' || c == 'y') {
            size_t n = 1;
            while (i + n < pattern.size() && lowerAscii(pattern[i + n]) == c)
                ++n;
            i += n;
            size_t digits = 0;
            auto value = cursor.number(c == 'y' ? 4 : 2, &digits);
            if (!value)
                return std::nullopt;
            if (c == 'd')
                day = *value;
            else if (c == 'm')
                month = *value;
            else
                year = digits <= 2 ? widenTwoDigitYear(*value) : *value;
        } else if (c == '/') {
            if (!cursor.separator(formats.dateSeparator))
                return std::nullopt;
            ++i;
        } else if (isBlank(c)) {
            cursor.skipBlanks();
            ++i;
        } else {
            if (!cursor.consume(std::string_view(&pattern[i], 1)))
                return std::nullopt;
            ++i;
        }
    }
    if (day < 0 || month < 0 || year < 0)
        return std::nullopt;
    QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

enum class Designator { None, Am, Pm };

Designator parseDesignator(Cursor& cursor, const LocaleFormats& formats) {
    struct Candidate {
        std::string_view text;
        Designator designator;
    };
    const Candidate candidates[] = {{formats.amText, Designator::Am},
                                    {formats.pmText, Designator::Pm},
                                    {"AM", Designator::Am},
                                    {"PM", Designator::Pm}};
    size_t best = 0;
    Designator found = Designator::None;
    for (const Candidate& candidate : candidates) {
        size_t length = cursor.matchLength(candidate.text);
        if (length > best) {
            best = length;
            found = candidate.designator;
        }
    }
    cursor.advance(best);
    return found;
}

/// Reads a time of day: an optional designator, hours, minutes, optional seconds, an optional designator.
std::optional<QTime> parseTime(Cursor& cursor, const LocaleFormats& formats) {
    cursor.skipBlanks();
    Designator designator = parseDesignator(cursor, formats);
    cursor.skipBlanks();
    auto hour = cursor.number(2);
    if (!hour || !cursor.separator(formats.timeSeparator))
        return std::nullopt;
    auto minute = cursor.number(2);
    if (!minute)
        return std::nullopt;
    int second = 0;
    size_t beforeSeconds = cursor.position();
    std::optional<int> seconds;
    if (cursor.separator(formats.timeSeparator) && (seconds = cursor.number(2)))
        second = *seconds;
    else
        cursor.reset(beforeSeconds);
    cursor.skipBlanks();
    if (designator == Designator::None)
        designator = parseDesignator(cursor, formats);
    if (*minute > 59 || second > 59)
        return std::nullopt;
    if (designator == Designator::None) {
        if (*hour > 23)
            return std::nullopt;
        return QTime(*hour, *minute, second);
    }
    if (*hour < 1 || *hour > 12)
        return std::nullopt;
    return QTime(*hour % 12 + (designator == Designator::Pm ? 12 : 0), *minute, second);
}

} // namespace

LocaleFormats LocaleFormats::fromLocale(const QLocale& locale) {
    LocaleFormats formats;
    if (auto date = mapShortDate(locale.dateFormat(QLocale::ShortFormat))) {
        formats.dateSeparator = date->separator;
        formats.shortDatePattern = date->pattern;
    } else {
        formats.shortDatePattern = FallbackDatePattern;
    }
    mapLongTime(locale.timeFormat(QLocale::LongFormat), formats);
    if (!locale.amText().isEmpty() && !locale.pmText().isEmpty()) {
        formats.amText = locale.amText().toStdString();
        formats.pmText = locale.pmText().toStdString();
    }
    return formats;
}

LocaleFormats LocaleFormats::system() {
    return fromLocale(QLocale::system());
}

std::string dateText(const LocaleFormats& formats, const QDate& date) {
    std::string out;
    const std::string& pattern = formats.shortDatePattern;
    for (size_t i = 0; i < pattern.size();) {
        char c = lowerAscii(pattern[i]);
        if (c != 'd' && c != 'm' && c != 'y') {
            if (c == '/')
                out += formats.dateSeparator;
            else
                out += pattern[i];
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < pattern.size() && lowerAscii(pattern[i + n]) == c)
            ++n;
        i += n;
        if (c == 'd')
            appendNumber(out, date.day(), n >= 2 ? 2 : 1);
        else if (c == 'm')
            appendNumber(out, date.month(), n >= 2 ? 2 : 1);
        else if (n <= 2)
            appendNumber(out, date.year() % 100, 2);
        else
            appendNumber(out, date.year(), 4);
    }
    return out;
}

std::string longTimeText(const LocaleFormats& formats, const QTime& time) {
    int hour = time.hour();
    if (!formats.clock24)
        hour = hour % 12 == 0 ? 12 : hour % 12;
    std::string clock;
    appendNumber(clock, hour, formats.hourLeadingZero ? 2 : 1);
    clock += formats.timeSeparator;
    appendNumber(clock, time.minute(), 2);
    clock += formats.timeSeparator;
    appendNumber(clock, time.second(), 2);
    if (formats.clock24)
        return clock;
    const std::string& designator = time.hour() < 12 ? formats.amText : formats.pmText;
    if (designator.empty())
        return clock;
    return formats.designatorFirst ? designator + " " + clock : clock + " " + designator;
}

std::string dateTimeText(const LocaleFormats& formats, const QDateTime& dateTime) {
    QTime time = dateTime.time();
    std::string text = dateText(formats, dateTime.date());
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0)
        text += " " + longTimeText(formats, time);
    return text;
}

std::string startTimeText(const LocaleFormats& formats, const QTime& time) {
    std::string text;
    appendNumber(text, time.hour(), 2);
    text += formats.timeSeparator;
    appendNumber(text, time.minute(), 2);
    return text;
}

QDateTime parseDateTimeText(const LocaleFormats& formats, std::string_view text) {
    Cursor cursor(text);
    cursor.skipBlanks();
    std::optional<QDate> date = parseDate(cursor, formats);
    std::optional<QTime> time = QTime(0, 0);
    if (date) {
        cursor.skipBlanks();
        if (!cursor.atEnd())
            time = parseTime(cursor, formats);
        cursor.skipBlanks();
    }
    if (!date || !time || !cursor.atEnd())
        throw ConvertError("'" + std::string(text) + "' is not a valid date and time");
    return QDateTime(*date, *time);
}

namespace {

/// A text that is a time of day and nothing else, blanks around it allowed.
std::optional<QTime> wholeTime(const LocaleFormats& formats, std::string_view text) {
    Cursor cursor(text);
    std::optional<QTime> time = parseTime(cursor, formats);
    cursor.skipBlanks();
    if (!cursor.atEnd())
        return std::nullopt;
    return time;
}

} // namespace

QTime parseTimeText(const LocaleFormats& formats, std::string_view text) {
    const std::optional<QTime> time = wholeTime(formats, text);
    if (!time)
        throw ConvertError("'" + std::string(text) + "' is not a valid time");
    return *time;
}

std::optional<QTime> parseStartTime(const LocaleFormats& formats, std::string_view text) {
    const std::optional<QTime> time = wholeTime(formats, text);
    if (!time)
        return std::nullopt;
    return QTime(time->hour(), time->minute());
}

} // namespace corvessa
