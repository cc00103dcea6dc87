/*
 * Table-driven tests of the two text parsers. Each case pairs a text with the expected optional,
 * where nullopt means no figure. A failing expectation prints the text in quotes, so leading or
 * trailing blanks can be seen.
 */
#include "collect/deviceTexts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

struct Case {
    std::string_view text;
    // Optionals are compared exactly. Every expected value is a whole number that a double holds
    // exactly.
    std::optional<double> want;
};

TEST(UptimeText, SecondsOrNothing) {
    // The accepted forms come first, including the nine-digit day bound. That case is written with
    // 999999999.0, because 999999999 * 86400 in int arithmetic would overflow. The rejected cases
    // check each rule: separators, two-digit minutes and seconds below 60, and nothing around the
    // text.
    const Case cases[] = {
        {"3 days, 4:05:06", 3 * 86400 + 4 * 3600 + 5 * 60 + 6},
        {"1 day, 0:00:05", 86400 + 5},
        {"0 days, 23:59:59", 86399},
        {"4:05:06", 4 * 3600 + 5 * 60 + 6},
        {"0:00:00", 0},
        {"400 days, 12:00:00", 400 * 86400 + 12 * 3600},
        {"999999999 days, 0:00:00", 999999999.0 * 86400},
        // Not the form Panorama writes: no figure rather than a guess.
        {"", std::nullopt},
        {"unknown", std::nullopt},
        {"3 days", std::nullopt},
        {"3 days,4:05:06", std::nullopt},
        {"3 days, ", std::nullopt},
        {"3 weeks, 4:05:06", std::nullopt},
        {"-1 day, 23:59:59", std::nullopt},
        {" 4:05:06", std::nullopt},
        {"4:05:06 ", std::nullopt},
        {"4:5:06", std::nullopt},
        {"4:05:6", std::nullopt},
        {"4:60:00", std::nullopt},
        {"4:00:60", std::nullopt},
        {"100:00:00", std::nullopt},
        {"4:05", std::nullopt},
        {"4:05:06:07", std::nullopt},
        {"1000000000 days, 0:00:00", std::nullopt},
        {"3 days, 4:05:06.5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseUptimeSeconds(c.text), c.want) << '"' << c.text << '"';
    }
}

TEST(ContentVersionText, LeadingReleaseOrNothing) {
    // "007-1" shows that leading zeros are read as 7. The fifteen-digit case is the largest
    // accepted; sixteen digits are refused.
    const Case cases[] = {
        {"8700-8000", 8700},
        {"8799-8509", 8799},
        {"4703-5219", 4703},
        {"849330-853298", 849330},
        {"20240124.20242", 20240124},
        {"0-0", 0},
        {"007-1", 7},
        {"999999999999999-1", 999999999999999.0},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"8700", std::nullopt},
        {"8700-", std::nullopt},
        {"-8000", std::nullopt},
        {"8700-8000-1", std::nullopt},
        {"8700_8000", std::nullopt},
        {"8700-8000 ", std::nullopt},
        {" 8700-8000", std::nullopt},
        {"10.1.3", std::nullopt},
        {"v8700-8000", std::nullopt},
        {"1000000000000000-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseContentRelease(c.text), c.want) << '"' << c.text << '"';
    }
}

}  // namespace
