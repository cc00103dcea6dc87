/*
 * Tests for splitLines: which bytes end a line, which carriage return and byte-order mark are
 * dropped, and the 65,536-byte limit on a line. A line feed counts toward the limit, and so does a
 * carriage return before it; a last line without a feed is counted as if it had one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dotenv/dotenv.hpp"

namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, EndsLinesAtLineFeedAndDropsOneCarriageReturn) {
    struct Case {
        std::string content;
        Lines want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb\n", {"a\rb"}},
        {"last\r", {"last"}},
        {"\n\n", {"", ""}},
        {"\r\n", {""}},
        // A leading UTF-8 byte-order mark is not part of the first line; one further on is.
        {"\xEF\xBB\xBF"
         "A=1\n",
         {"A=1"}},
        {"\xEF\xBB\xBF", {}},
        {"A=1\n\xEF\xBB\xBF"
         "B=2",
         {"A=1",
          "\xEF\xBB\xBF"
          "B=2"}},
    };
    for (const Case& c : cases) {
        const auto lines = dotenv::splitLines(c.content);
        ASSERT_TRUE(lines.ok());
        EXPECT_EQ(lines.value(), c.want);
    }
}

TEST(SplitLines, BoundsLineLength) {
    struct Case {
        std::string content;
        bool ok;
    };
    // At the limit: 65,535 + LF = 65,536 passes, 65,534 + CR + LF = 65,536 passes, and 65,535 with
    // no LF counts as 65,536 and passes; each case one byte longer fails.
    const std::string k65534(65534, 'k');
    const std::string k65535(65535, 'k');
    const std::string k65536(65536, 'k');
    const std::vector<Case> cases = {
        {k65535 + "\n", true},
        {k65536 + "\n", false},
        {k65534 + "\r\n", true},
        {k65535 + "\r\n", false},
        {k65535, true},
        {k65536, false},
        {"a\n" + k65535 + "\n" + k65535, true},
        {"a\n" + k65536 + "\nb", false},
    };
    for (const Case& c : cases) {
        const auto lines = dotenv::splitLines(c.content);
        EXPECT_EQ(lines.ok(), c.ok) << c.content.size() << " bytes";
        if (!lines.ok()) {
            EXPECT_EQ(lines.error().text, "line too long");
        }
    }
}

}  // namespace
