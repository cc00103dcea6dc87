#include "base/run_to_completion.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

boost::asio::awaitable<int> answer(bool fail) {
    if (fail) throw std::runtime_error("the task failed");
    co_return 42;
}

TEST(RunToCompletionTest, GivesTheValueOrTheExceptionAsAnError) {
    const auto value = base::runToCompletion(answer(false));
    ASSERT_TRUE(value);
    EXPECT_EQ(value.value(), 42);

    const auto failed = base::runToCompletion(answer(true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the task failed");
}

}  // namespace
