#include "metrics/scrape_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Takes places for `user` until one is refused; how many it got.
unsigned takeAll(metrics::ScrapeLimit& limit, metrics::ScrapeLimit::Share& user,
                 std::vector<std::unique_ptr<metrics::ScrapeLimit::Place>>& held) {
    unsigned taken = 0;
    for (;;) {
        auto place = std::make_unique<metrics::ScrapeLimit::Place>(limit.take(user));
        if (!*place) return taken;
        held.push_back(std::move(place));
        ++taken;
    }
}

TEST(ScrapeLimitTest, FloodedUsersAreRefusedFirstAndIdleOnesWhileAnyPlaceIsFree) {
    const struct {
        unsigned most;
        unsigned firstFlood;  // places the first flooded user gets
        unsigned idleServed;  // idle users served once both flooded users hold theirs
    } cases[] = {{16, 9, 6}, {4, 3, 0}, {2, 2, 0}, {1, 1, 0}, {5, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.most);
        metrics::ScrapeLimit limit(c.most);
        metrics::ScrapeLimit::Share flooded[2] = {metrics::ScrapeLimit::Share(limit),
                                                  metrics::ScrapeLimit::Share(limit)};
        std::vector<std::unique_ptr<metrics::ScrapeLimit::Share>> idle;
        // Declared after the users, so that their places go first.
        std::vector<std::unique_ptr<metrics::ScrapeLimit::Place>> held;
        EXPECT_EQ(takeAll(limit, flooded[0], held), c.firstFlood);
        // The second flooded user gets its first place and no more, as long as one is free.
        EXPECT_EQ(takeAll(limit, flooded[1], held), c.firstFlood < c.most ? 1u : 0u);
        unsigned served = 0;
        for (unsigned i = 0; i < c.most; ++i) {
            idle.push_back(std::make_unique<metrics::ScrapeLimit::Share>(limit));
            auto place = std::make_unique<metrics::ScrapeLimit::Place>(limit.take(*idle.back()));
            if (*place) {
                ++served;
                held.push_back(std::move(place));
            }
        }
        EXPECT_EQ(served, c.idleServed);
        // Every place is taken now, and a refusal takes none.
        EXPECT_EQ(held.size(), c.most);
        EXPECT_FALSE(limit.take(flooded[0]));
        // A place given back serves the next one.
        held.pop_back();
        metrics::ScrapeLimit::Share late(limit);
        EXPECT_TRUE(limit.take(late));
    }
}

TEST(ScrapeLimitTest, AUserAloneHasEveryPlaceAndPlacesGivenBackServeItAgain) {
    metrics::ScrapeLimit limit(4);
    metrics::ScrapeLimit::Share user(limit);
    std::vector<std::unique_ptr<metrics::ScrapeLimit::Place>> held;
    EXPECT_EQ(takeAll(limit, user, held), 4u);
    held.clear();
    {
        // With another user, its further places are half of them.
        metrics::ScrapeLimit::Share other(limit);
        EXPECT_EQ(takeAll(limit, user, held), 3u);
        held.clear();
    }
    EXPECT_EQ(takeAll(limit, user, held), 4u);
}

}  // namespace
