// Parses arbitrary texts as dates with times and as times of day, under several locale conventions. The first
// byte picks the conventions. A text that parses must come back unchanged through its own text form; a start time
// names a minute exactly when the text is a time of day.
#include "core/DateTimeText.h"
#include "core/Errors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

using namespace corvessa;

namespace {

const std::vector<LocaleFormats>& conventions() {
    static const std::vector<LocaleFormats> all = {
        LocaleFormats::fromLocale(QLocale("zh_CN")),
        LocaleFormats::fromLocale(QLocale("en_US")),
        LocaleFormats::fromLocale(QLocale::c()),
        LocaleFormats::fromLocale(QLocale("ko_KR")),
        LocaleFormats::fromLocale(QLocale("ar_EG")),
        LocaleFormats::fromLocale(QLocale("fr_CA")),
        LocaleFormats{"-", "d/mm/yy", ".", false, false, "上午", "下午", true},
        LocaleFormats{},
    };
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const LocaleFormats& formats = conventions()[data[0] % conventions().size()];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool fourDigitYear = formats.shortDatePattern.find("yyyy") != std::string::npos;
    try {
        QDateTime value = parseDateTimeText(formats, text);
        if (!value.isValid())
            __builtin_trap();
        QDateTime again = parseDateTimeText(formats, dateTimeText(formats, value));
        if (fourDigitYear && value.date().year() < 10000 && again != value)
            __builtin_trap();
    } catch (const ConvertError&) {
    }
    try {
        QTime time = parseTimeText(formats, text);
        if (!time.isValid() || parseTimeText(formats, longTimeText(formats, time)) != time)
            __builtin_trap();
    } catch (const ConvertError&) {
    }
    // A saved start time names a minute exactly when it is a time of day, and the program's own text of that
    // minute names it again.
    bool isTime = true;
    try {
        (void)parseTimeText(formats, text);
    } catch (const ConvertError&) {
        isTime = false;
    }
    const std::optional<QTime> start = parseStartTime(formats, text);
    if (start.has_value() != isTime || (start && (start->second() != 0 || !start->isValid())))
        __builtin_trap();
    if (start && parseStartTime(formats, startTimeText(formats, *start)) != start)
        __builtin_trap();
    return 0;
}
