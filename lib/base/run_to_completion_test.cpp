/*
 * Runs an int task and a void task, once succeeding and once throwing, and checks that the thrown
 * text becomes the Error text.
 */
#include "base/run_to_completion.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

boost::asio::awaitable<int> answer(bool fail) {
    // The throw is inside the coroutine body, so it happens when runToCompletion runs the task,
    // not at the call that creates it.
    if (fail) throw std::runtime_error("the task failed");
    co_return 42;
}

boost::asio::awaitable<void> nothing(bool fail) {
    if (fail) throw std::runtime_error("the task failed");
    co_return;
}

TEST(RunToCompletionTest, GivesTheValueOrTheExceptionAsAnError) {
    const auto value = base::runToCompletion(answer(false));
    ASSERT_TRUE(value);
    EXPECT_EQ(value.value(), 42);

    const auto failed = base::runToCompletion(answer(true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "the task failed");

    EXPECT_TRUE(base::runToCompletion(nothing(false)));
    const auto nothingFailed = base::runToCompletion(nothing(true));
    ASSERT_FALSE(nothingFailed);
    EXPECT_EQ(nothingFailed.error().text, "the task failed");
}

}  // namespace
