/*
 * Checks how LocaleFormats is derived from Qt locales and how the date and time text functions
 * write and parse text under those formats. Each test builds a LocaleFormats, either from a locale
 * or by hand, calls dateText, longTimeText, dateTimeText, startTimeText or one of the parsers, and
 * compares the result with literal texts or values. Parsing is tested as the inverse of
 * formatting, on looser inputs it must still accept, and on malformed inputs that must throw
 * ConvertError. The PrintTo overloads let gtest show QDateTime, QTime and LocaleFormats values in
 * failure messages.
 */
#include "core/DateTimeText.h"
#include "core/Errors.h"

#include <gtest/gtest.h>

#include <optional>

// gtest calls a PrintTo overload it can find for a type to show values in failure messages;
// ISODateWithMs keeps the milliseconds, so values that differ only there still print differently.
static void PrintTo(const QDateTime& value, std::ostream* out) {
    *out << value.toString(Qt::ISODateWithMs).toStdString();
}
static void PrintTo(const QTime& value, std::ostream* out) {
    *out << value.toString(Qt::ISODateWithMs).toStdString();
}

namespace corvessa {

// Prints the fields in the same order as the aggregate initialisers below, so a failed EXPECT_EQ
// on LocaleFormats shows which separator, pattern, flag or designator differs.
static void PrintTo(const LocaleFormats& f, std::ostream* out) {
    *out << "{'" << f.dateSeparator << "' " << f.shortDatePattern << " '" << f.timeSeparator << "' zero "
         << f.hourLeadingZero << " 24h " << f.clock24 << " " << f.amText << "/" << f.pmText << " first "
         << f.designatorFirst << "}";
}

namespace {

// Formats derived from real Qt locales, built anew on each call.
LocaleFormats zhCN() {
    return LocaleFormats::fromLocale(QLocale("zh_CN"));
}
LocaleFormats enUS() {
    return LocaleFormats::fromLocale(QLocale("en_US"));
}
LocaleFormats cLocale() {
    return LocaleFormats::fromLocale(QLocale::c());
}
/// Dashes, a two-digit year, dots in the time and the Chinese designator before it.
LocaleFormats handBuilt() {
    // Field order: date separator, short-date pattern, time separator, hour leading zero, 24-hour
    // clock, AM text, PM text, designator first. The "/" in the pattern stands for the separator,
    // so 2024-03-07 comes out as "7-03-24".
    return {"-", "d/mm/yy", ".", false, false, "上午", "下午", true};
}

// Builds a QDateTime from its parts, with the trailing parts defaulting to zero, so at(2024, 3, 7)
// is midnight.
QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

// Each case names a Qt locale and the LocaleFormats that fromLocale must derive from it; in every
// case the year comes out widened to four digits.
TEST(LocaleFormats, FromQtLocale) {
    struct Case {
        QLocale locale;
        LocaleFormats expected;
    };
    const Case cases[] = {
        {QLocale("zh_CN"), {"/", "yyyy/m/d", ":", true, true, "上午", "下午", false}},
        {QLocale("en_US"), {"/", "m/d/yyyy", ":", false, false, "AM", "PM", false}},
        // "d MMM yyyy" has month names: the default date form, its year widened.
        {QLocale::c(), {"/", "m/d/yyyy", ":", true, true, "AM", "PM", false}},
        // "yy. M. d." ends in a separator; "AP h시 m분 s초" puts the designator first and joins with words.
        {QLocale("ko_KR"), {".", "yyyy/ m/ d/", ":", false, false, "오전", "오후", true}},
        // "dd.MM.yy": a zero-padded day and month.
        {QLocale("de_DE"), {".", "dd/mm/yyyy", ":", true, true, "AM", "PM", false}},
    };
    for (const Case& c : cases) {
        // Tags any failure with the locale name, because the loop alone would not show which case
        // failed.
        SCOPED_TRACE(c.locale.name().toStdString());
        EXPECT_EQ(LocaleFormats::fromLocale(c.locale), c.expected);
    }
}

// One row per formats: the texts expected for a fixed date and three fixed times, each named
// beside its field.
struct TextCase {
    const char* name;
    LocaleFormats formats;
    const char* date;      // 2024-03-07
    const char* afternoon; // 13:45:03
    const char* morning;   // 01:05:09
    const char* start;     // 07:05
};

// Under en_US the 12-hour clock drops the hour's leading zero, so 13:45:03 becomes "1:45:03 PM";
// the hand-built formats put the designator first and use "." between the time parts.
TEST(DateTimeText, FormsOfEachLocale) {
    const TextCase cases[] = {
        {"zh_CN", zhCN(), "2024/3/7", "13:45:03", "01:05:09", "07:05"},
        {"en_US", enUS(), "3/7/2024", "1:45:03 PM", "1:05:09 AM", "07:05"},
        {"C", cLocale(), "3/7/2024", "13:45:03", "01:05:09", "07:05"},
        {"hand-built", handBuilt(), "7-03-24", "下午 1.45.03", "上午 1.05.09", "07.05"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dateText(c.formats, QDate(2024, 3, 7)), c.date);
        EXPECT_EQ(longTimeText(c.formats, QTime(13, 45, 3)), c.afternoon);
        EXPECT_EQ(longTimeText(c.formats, QTime(1, 5, 9)), c.morning);
        // The 999 ms are dropped from the text, and the date and the time are joined by one space.
        EXPECT_EQ(dateTimeText(c.formats, at(2024, 3, 7, 13, 45, 3, 999)), std::string(c.date) + " " + c.afternoon);
        // A value at midnight is written as the date alone, even when it carries 500 ms.
        EXPECT_EQ(dateTimeText(c.formats, at(2024, 3, 7, 0, 0, 0, 500)), c.date);
        // The start time keeps only hours and minutes, so the 59 seconds go; it is "07:05" with a
        // zero-padded hour in every row, even where long times drop that zero.
        EXPECT_EQ(startTimeText(c.formats, QTime(7, 5, 59)), c.start);
    }
    // On a 12-hour clock midnight and noon read as 12, not 0: 00:30 is "12:30:00 AM" and 12:00 is
    // "12:00:00 PM".
    EXPECT_EQ(longTimeText(enUS(), QTime(0, 30)), "12:30:00 AM");
    EXPECT_EQ(longTimeText(enUS(), QTime(12, 0)), "12:00:00 PM");
}

// Round trip: for each formats, including ko_KR, ar_EG and a default-constructed LocaleFormats,
// parsing what dateTimeText wrote must give back the same value. The values include 00:30 and
// 12:00 for the 12-hour edge hours, and a bare midnight that prints as the date only.
TEST(DateTimeText, ParsingInvertsTheDateTimeText) {
    const LocaleFormats locales[] = {zhCN(),
                                     enUS(),
                                     cLocale(),
                                     handBuilt(),
                                     LocaleFormats::fromLocale(QLocale("ko_KR")),
                                     LocaleFormats::fromLocale(QLocale("ar_EG")),
                                     LocaleFormats{}};
    const QDateTime values[] = {at(2024, 3, 7, 13, 45, 3), at(2024, 12, 31, 0, 30), at(1999, 1, 2, 12),
                                at(2030, 10, 20, 23, 59, 59), at(2024, 3, 7)};
    for (const LocaleFormats& formats : locales) {
        for (const QDateTime& value : values) {
            std::string text = dateTimeText(formats, value);
            SCOPED_TRACE(text);
            EXPECT_EQ(parseDateTimeText(formats, text), value);
        }
    }
}

// These looser texts must still parse: blanks around the text and around separators, zero-padded
// or two-digit parts, a lowercase designator, a 24-hour time where the locale uses 12, and the
// designator on the other side of the time. A two-digit year maps as shown: "24" gives 2024 and
// "99" gives 1999.
TEST(DateTimeText, ParsingAcceptsLooserTexts) {
    struct Case {
        LocaleFormats formats;
        const char* text;
        QDateTime expected;
    };
    const Case cases[] = {
        {enUS(), "  3/7/24  ", at(2024, 3, 7)},
        {enUS(), "03/07/2024 1:45 pm", at(2024, 3, 7, 13, 45)},
        {enUS(), "3/7/2024 13:45:03", at(2024, 3, 7, 13, 45, 3)},
        {enUS(), "3/7/2024 AM 12:00:01", at(2024, 3, 7, 0, 0, 1)},
        {zhCN(), "2024 / 03 / 07 下午 1:45:03", at(2024, 3, 7, 13, 45, 3)},
        {handBuilt(), "7-3-2024 1.45.03 下午", at(2024, 3, 7, 13, 45, 3)},
        {handBuilt(), "7-3-99", at(1999, 3, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDateTimeText(c.formats, c.text), c.expected);
    }
}

// Each text must throw ConvertError: a missing part, a month or day out of range (13, or February
// 30), the wrong separator, a five-digit year, trailing garbage, hours or minutes out of range, an
// hour without minutes, a designator on hour 0 or 13, a stray number, or two designators.
TEST(DateTimeText, ParsingRejectsMalformedTexts) {
    const char* texts[] = {"",
                           "3/7",
                           "13/7/2024",
                           "2/30/2024",
                           "3-7-2024",
                           "3/7/20245",
                           "3/7/2024x",
                           "3/7/2024 25:00:00",
                           "3/7/2024 1:60",
                           "3/7/2024 1",
                           "3/7/2024 0:30:00 PM",
                           "3/7/2024 13:45 PM",
                           "3/7/2024 1:45:03 1",
                           "3/7/2024 PM 1:45 PM"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseDateTimeText(enUS(), text), ConvertError);
    }
    try {
        parseDateTimeText(enUS(), "3/7");
        FAIL();
    } catch (const ConvertError& e) {
        // The message quotes the input text as it was given.
        EXPECT_STREQ(e.what(), "'3/7' is not a valid date and time");
    }
}

// An invalid expected QTime marks a case that must throw. Seconds may be left out but minutes may
// not, and the separator must be the one the formats name.
TEST(TimeText, ParsesHoursMinutesOptionalSecondsAndDesignator) {
    struct Case {
        LocaleFormats formats;
        const char* text;
        QTime expected; // invalid: rejected
    };
    const Case cases[] = {
        {zhCN(), "01:45", QTime(1, 45)},
        {zhCN(), "1:45:03", QTime(1, 45, 3)},
        {zhCN(), " 23:59:59 ", QTime(23, 59, 59)},
        {zhCN(), "下午 1:45", QTime(13, 45)},
        {enUS(), "12:00 AM", QTime(0, 0)},
        {enUS(), "12:15 PM", QTime(12, 15)},
        {handBuilt(), "07.05", QTime(7, 5)},
        {zhCN(), "24:00", {}},
        {zhCN(), "1:45:03:00", {}},
        {enUS(), "13:00 PM", {}},
        {enUS(), "0:15 AM", {}},
        {zhCN(), "1", {}},
        {zhCN(), "1:5x", {}},
        {handBuilt(), "07:05", {}},
        {zhCN(), "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected.isValid())
            EXPECT_EQ(parseTimeText(c.formats, c.text), c.expected);
        else
            EXPECT_THROW(parseTimeText(c.formats, c.text), ConvertError);
    }
    try {
        parseTimeText(zhCN(), "24:00");
        FAIL();
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'24:00' is not a valid time");
    }
}

// parseStartTime returns nullopt instead of throwing. It accepts blanks around the separator, a
// one-digit minute and a seconds part, which it drops.
TEST(TimeText, StartTimeNamesAMinuteHoweverItIsSpelled) {
    struct Case {
        LocaleFormats formats;
        const char* text;
        std::optional<QTime> expected;
    };
    const Case cases[] = {
        {zhCN(), "01:05", QTime(1, 5)},      {zhCN(), "1:5", QTime(1, 5)},
        {zhCN(), " 01:05 ", QTime(1, 5)},    {zhCN(), "\t1 : 05", QTime(1, 5)},
        {zhCN(), "01:05:59", QTime(1, 5)}, // the minute counts, not the second
        {zhCN(), "下午 1:05", QTime(13, 5)}, {enUS(), "1:05 PM", QTime(13, 5)},
        {zhCN(), "00:00", QTime(0, 0)},      {zhCN(), "23:59", QTime(23, 59)},
        {handBuilt(), "1.5", QTime(1, 5)},   {handBuilt(), "01:05", std::nullopt}, // saved under another time separator
        {zhCN(), "25:99", std::nullopt},     {zhCN(), "24:00", std::nullopt},
        {zhCN(), "01:60", std::nullopt},     {zhCN(), "0105", std::nullopt},
        {zhCN(), "01:05 x", std::nullopt},   {zhCN(), "-1:05", std::nullopt},
        {zhCN(), "", std::nullopt},          {zhCN(), " ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseStartTime(c.formats, c.text), c.expected);
    }
}

} // namespace
} // namespace corvessa
