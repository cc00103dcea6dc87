#include "metrics/scrape_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

TEST(ScrapeTimeoutTest, ReadsOnlyAPositiveDecimalNumber) {
    const struct {
        std::string header;
        std::optional<double> want;
    } cases[] = {
        {"10", 10}, {"2.5", 2.5}, {" 4 ", 4},   {"0.001", 0.001}, {"", {}},    {"0", {}},
        {"-1", {}}, {"1e3", {}},  {"inf", {}},  {"nan", {}},      {"10s", {}}, {"1,5", {}},
        {"+3", {}}, {"   ", {}},  {"\t3\t", 3}, {"\n3", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metrics::parseScrapeTimeout(c.header), c.want) << '"' << c.header << '"';
    }
}

TEST(ScrapeTimeoutTest, DeadlineLeavesATenthAtMostHalfASecond) {
    using namespace std::chrono;
    const steady_clock::time_point received{};
    const struct {
        double timeout;
        milliseconds left;
    } cases[] = {{2, milliseconds(1800)}, {10, milliseconds(9500)}, {0.5, milliseconds(450)}};
    for (const auto& c : cases) {
        EXPECT_EQ(
            duration_cast<milliseconds>(metrics::scrapeDeadline(received, c.timeout) - received),
            c.left)
            << c.timeout;
    }
}

TEST(ScrapeLimitTest, RefusesBeyondTheMostAndTakesBackPlacesLeft) {
    metrics::ScrapeLimit limit(2);
    {
        const auto first = limit.take();
        const auto second = limit.take();
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        EXPECT_FALSE(limit.take());
        // A refusal takes no place.
        EXPECT_FALSE(limit.take());
    }
    const auto again = limit.take();
    EXPECT_TRUE(again);
}

}  // namespace
