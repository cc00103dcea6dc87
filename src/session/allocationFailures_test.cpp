// An allocation that fails in the first steps of a scrape or a key request fails that one
// call and leaves the session as it was: no gather that every later scrape joins and none
// ends, no key request that every later caller waits on, no lock taken twice.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "session/panoramaSession.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Allocations on this thread still to succeed before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;

}  // namespace

// The replacements pair malloc with free, which g++ cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The replacements pair malloc with free, which g++ cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using Clock = PanoramaGather::Clock;

// The Panorama of these tests is a closed port on this machine: a key request fails at once,
// and defers the next, so a gather then ends at once without any request.

// Runs `task` on an event loop of its own, with the allocation after `allowed` more failing
// on this thread, for at most 5 s, then without the failure to the loop's end. Whether the
// task ended, whether the failure escaped the loop's run(), and whether it was met at all.
struct Outcome {
    bool ended = false;
    bool escaped = false;
    bool failureMet = false;
};
template <class T>
Outcome runWithFailure(boost::asio::awaitable<T> task, long allowed) {
    boost::asio::io_context io;
    Outcome run;
    allocationsBeforeFailure = allowed;
    try {
        boost::asio::co_spawn(io, std::move(task),
                              [&run](std::exception_ptr, auto&&...) { run.ended = true; });
        io.run_for(std::chrono::seconds(5));
    } catch (const std::bad_alloc&) {
        run.escaped = true;
    }
    run.failureMet = allocationsBeforeFailure < 0;
    allocationsBeforeFailure = -1;
    io.run_for(std::chrono::seconds(5));
    return run;
}

// The step of starting a gather that can fail after the scrape has joined it is the spawning
// of its queries, which takes a share of the gather's owner: here that share fails as an
// allocation would. (Failing every allocation in turn would also fail the strand's own
// creation, which Asio does not survive.)
TEST(AllocationFailures, AScrapeThatFailsToStartItsGatherLeavesNoGatherBehind) {
    Panorama pano("127.0.0.1:1", "user", "password", {});
    KeyRenewal renewal(pano);
    GatherCounters counters;
    bool failNextStart = false;
    PanoramaGather gather(pano, renewal, counters,
                          [&failNextStart]() -> std::shared_ptr<const void> {
                              if (std::exchange(failNextStart, false)) throw std::bad_alloc();
                              return nullptr;
                          });
    const auto serve = [&] { return gather.serve(Clock::now() + std::chrono::seconds(2), true); };
    // The first scrape's key request fails; from then on gathers end at once.
    ASSERT_TRUE(runWithFailure(serve(), -1).ended);

    failNextStart = true;
    bool failed = false;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, serve(), [&failed](std::exception_ptr failure, GatherView) {
        failed = failure != nullptr;
    });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(failed);

    // The next scrape starts a gather of its own, which ends before its deadline.
    std::optional<GatherView> view;
    boost::asio::co_spawn(io, serve(), [&view](std::exception_ptr failure, GatherView got) {
        EXPECT_FALSE(failure);
        view = std::move(got);
    });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->allEnded()) << "the scrape joined a gather that never ends";
    EXPECT_EQ(counters.joined(), 0u);
}

TEST(AllocationFailures, AFailedKeyRequestLeavesNoKeyRequestBehind) {
    for (long allowed = 0;; ++allowed) {
        SCOPED_TRACE(allowed);
        // A renewal of its own each time, so that each call makes a key request. Each
        // iteration fails the first allocation of the call, then the second, and so on.
        Panorama pano("127.0.0.1:1", "user", "password", {});
        KeyRenewal renewal(pano);
        const Outcome failed = [&] {
#if defined(__SANITIZE_ADDRESS__)
            // The last round, whose failure escapes the loop, strands the coroutines that
            // waited: what the failing call allocates is left out of the leak check.
            const __lsan::ScopedDisabler strandedFramesAreExpected;
#endif
            return runWithFailure(renewal.ready(), allowed);
        }();
        // Up to here the failure fell in the key request's first steps, before the caller
        // waits for its outcome. A failure in that wait escapes the loop (the one-shot
        // result's waiter list), which is no fault of the key request's.
        if (failed.escaped) break;
        ASSERT_TRUE(failed.ended) << "the key request took the renewal's lock twice, or hangs";
        // The next caller is not left waiting on a key request that never flies: it makes
        // its own (a failure met before it) or meets the back-off of the one that failed.
        const Outcome next = runWithFailure(renewal.ready(), -1);
        ASSERT_TRUE(next.ended) << "the next caller waits on a key request that never ends";
        EXPECT_NE(renewal.state(), KeyState::renewing);
        if (!failed.failureMet) break;
        ASSERT_LT(allowed, 1000);
    }
}

}  // namespace
