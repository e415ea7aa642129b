#include "core/Gbk.h"

#include "core/Errors.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <memory>

namespace corvessa {

namespace {

/// One iconv conversion descriptor. Each direction keeps one per thread: opening a descriptor costs more than
/// converting a log line. A conversion always ends in the initial shift state, so the next one starts clean.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw ConvertError(std::string("No conversion from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    /// Converts as much as it can; returns false with `in` left at the offending byte on EILSEQ or EINVAL.
    bool convert(std::string_view& in, std::string& out) {
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        // glibc converts GBK in two steps and redoes the first one whenever the output fills up, so a small output
        // buffer makes a large text several times slower to convert.
        if (const size_t wanted = std::clamp<size_t>(in.size() * 2, 4096, 1 << 18); wanted > bufferSize_) {
            bufferSize_ = wanted;
            buffer_ = std::make_unique_for_overwrite<char[]>(bufferSize_);
        }
        char* buffer = buffer_.get();
        for (;;) {
            char* dst = buffer;
            size_t dstLeft = bufferSize_;
            size_t rc = iconv(cd_, srcLeft ? &src : nullptr, &srcLeft, &dst, &dstLeft);
            out.append(buffer, static_cast<size_t>(dst - buffer));
            if (rc != static_cast<size_t>(-1)) {
                if (srcLeft == 0) {
                    in = {};
                    return true;
                }
                continue;
            }
            if (errno == E2BIG)
                continue;
            in = std::string_view(src, srcLeft);
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            return false;
        }
    }

private:
    iconv_t cd_;
    std::unique_ptr<char[]> buffer_;
    size_t bufferSize_ = 0;
};

/// Length of the UTF-8 sequence starting with this byte (1 for a stray byte, so progress is always made).
size_t utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

Converter& utf8ToGbkConverter() {
    thread_local Converter converter("GBK", "UTF-8");
    return converter;
}

Converter& gbkToUtf8Converter() {
    thread_local Converter converter("UTF-8", "GBK");
    return converter;
}

/// Converts the whole text. At each byte the converter refuses, `onBad(rest, out)` either throws or writes a
/// replacement and drops at least one byte of `rest`.
template <typename OnBad>
std::string convertAll(Converter& converter, std::string_view text, size_t reserve, OnBad onBad) {
    std::string out;
    out.reserve(reserve);
    while (!converter.convert(text, out))
        onBad(text, out);
    return out;
}

} // namespace

std::string utf8ToGbk(std::string_view utf8) {
    return convertAll(utf8ToGbkConverter(), utf8, utf8.size(), [utf8](std::string_view, std::string&) {
        throw ConvertError("The text \"" + std::string(utf8) + "\" holds a character that cannot be stored in GBK");
    });
}

std::string utf8ToGbkReplacing(std::string_view utf8) {
    return convertAll(utf8ToGbkConverter(), utf8, utf8.size(), [](std::string_view& rest, std::string& out) {
        out.push_back('?');
        rest.remove_prefix(std::min(rest.size(), utf8SequenceLength(static_cast<unsigned char>(rest.front()))));
    });
}

std::string gbkToUtf8(std::string_view gbk) {
    return convertAll(gbkToUtf8Converter(), gbk, gbk.size() * 3 / 2, [](std::string_view, std::string&) {
        throw ConvertError("The file holds bytes that are not valid GBK text");
    });
}

std::string gbkToUtf8Lenient(std::string_view gbk) {
    return convertAll(gbkToUtf8Converter(), gbk, gbk.size() * 3 / 2, [](std::string_view& rest, std::string& out) {
        out.append("\xEF\xBF\xBD");
        rest.remove_prefix(1);
    });
}

} // namespace corvessa
