#include "base/glibc_heap.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {

// Each test runs in a process of its own, so under a sanitizer these are the first calls into
// glibc's allocator, made by many threads at once: the race that crashed glibc's set-up.
TEST(GlibcHeapTest, FirstCallsFromManyThreadsAtOnceAreSafe) {
    constexpr int threads = 16;
    std::latch start(threads);
    std::vector<std::jthread> callers;
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&start, i] {
            start.arrive_and_wait();
            if (i % 2 == 0) {
                const struct mallinfo2 info = base::glibcHeapInfo();
                EXPECT_LE(info.uordblks, info.arena);
            } else {
                base::glibcHeapTrim();
            }
        });
    }
}

}  // namespace
