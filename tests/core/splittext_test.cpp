/*
 * Checks SplitText against a table of text and delimiter pairs, expecting only the non-empty
 * pieces in their original order.
 */
#include "core/SplitText.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

TEST(SplitText, GivesTheNonEmptyPiecesInOrder) {
    struct Case {
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    };
    // "a:::b" expects ":b" because matching resumes after the first "::"; an empty delimiter or
    // one longer than the text yields the whole text.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"sales,hr,销售", ",", {"sales", "hr", "销售"}},
        {"one", ",", {"one"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"D:\\backup\\daily\\", "\\", {"D:", "backup", "daily"}},
        {"\\\\server\\share", "\\", {"server", "share"}},
        {"a::b:c::", "::", {"a", "b:c"}},
        {"a:::b", "::", {"a", ":b"}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        {"ab", "abc", {"ab"}},
    };
    // The message names the failing case's text and delimiter.
    for (const Case& c : cases)
        EXPECT_EQ(SplitText(c.text, c.delimiter), c.pieces) << '"' << c.text << "\" at \"" << c.delimiter << '"';
}

} // namespace
} // namespace corvessa
