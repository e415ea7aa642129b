#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

/// Splits `text` at every occurrence of `delimiter` (which may be longer than one character) into an ordered list
/// of the non-empty pieces: a leading delimiter, two delimiters in a row and a trailing delimiter add nothing, so
/// "a,,b," gives "a" and "b". An empty delimiter gives the whole text as one piece (none when it is empty).
std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter);

} // namespace corvessa
