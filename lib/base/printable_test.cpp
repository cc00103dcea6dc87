/*
 * Table test of escapeControls: each case gives an input and its expected escaping, and no result
 * may hold a line feed.
 */
#include "base/printable.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControlsTest, KeepsEveryRecordOnOneLine) {
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"plain text 12.5", "plain text 12.5"},
        {"1\n2", "1\\n2"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("\0\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
        {"C:\\n", "C:\\\\n"},  // a backslash in the answer cannot fake an escape
        {"w\xC3\xB6rd \xE2\x80\xA8", "w\xC3\xB6rd \xE2\x80\xA8"},  // UTF-8 stays
    };
    for (const auto& c : cases) {
        const std::string escaped = base::escapeControls(c.text);
        EXPECT_EQ(escaped, c.want);
        // A raw line feed left in the output would split a one-line record in two.
        EXPECT_EQ(escaped.find('\n'), std::string::npos);
    }
}

}  // namespace
