#pragma once

#include <string>
#include <string_view>

namespace corvessa {

/// Files on disk are GBK (code page 936); text in memory is UTF-8. These are the only conversions between them.

/// Converts UTF-8 to GBK. Throws ConvertError when the text holds a character GBK cannot represent or is not
/// valid UTF-8: such text is refused, never written garbled.
std::string utf8ToGbk(std::string_view utf8);

/// Converts UTF-8 to GBK, writing "?" for each character GBK cannot represent. For texts that must be written
/// whatever they hold (a log line is never lost over one character).
std::string utf8ToGbkReplacing(std::string_view utf8);

/// Converts GBK to UTF-8. Throws ConvertError on bytes that are not valid GBK.
std::string gbkToUtf8(std::string_view gbk);

/// Converts GBK to UTF-8, turning every byte that is not valid GBK into U+FFFD. Never fails.
std::string gbkToUtf8Lenient(std::string_view gbk);

} // namespace corvessa
