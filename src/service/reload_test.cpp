/*
 * Tests ConfigReload with a Prepare callback under the test's control, so that each case fixes
 * when a reload begins, stalls or fails. Gate holds a reload inside Prepare until the test opens
 * it. Loop runs the executor that time-limited outcomes are delivered from. `ask` turns each
 * request's callback into a future, so the test can wait for outcomes with a bound instead of
 * hanging. The three cases cover requests that share the next reload, a throwing Prepare, and a
 * reload that outlives its time limit.
 */
#include "service/reload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate that reloads wait at until the test opens it.
class Gate {
  public:
    // The flag is set under the lock but the waiters are notified after it is released. Because
    // `pass` waits on the flag itself, a `pass` that comes after `open` returns at once, and a
    // spurious wake-up only re-checks.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// An event loop on a thread of its own, for the time limits of the requests.
class Loop {
  public:
    // `ioc_` and `work_` are declared before `thread_`, so both exist before the thread calls
    // `run`. The work guard keeps `run` from returning while no timer is pending.
    Loop() : thread_([this] { ioc_.run(); }) {}
    // Dropping the guard and stopping the context makes `run` return even with timers still
    // queued, so the join cannot hang.
    ~Loop() {
        work_.reset();
        ioc_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        ioc_.get_executor()};
    std::thread thread_;
};

// Asks `reload` for a reload; the future holds its outcome's error text, empty on success.
std::future<std::string> ask(ConfigReload& reload, Loop& loop) {
    // The callback must be copyable to fit in a std::function, and std::promise is move-only, so
    // it is shared through a pointer.
    auto promise = std::make_shared<std::promise<std::string>>();
    reload.request(loop.executor(), [promise](const ConfigReload::Outcome& outcome) {
        promise->set_value(outcome ? "" : outcome.error().text);
    });
    return promise->get_future();
}

TEST(ConfigReload, RequestsThatComeWhileOneRunsShareTheNextReload) {
    Loop loop;
    Gate gate;
    std::atomic<int> prepared{0};
    std::promise<void> firstBegun;
    ConfigReload reload([&](ReloadTrigger) -> base::Result<ConfigReload::Commit> {
        // Only the first Prepare blocks. It says it has begun, then waits at the gate, so the next
        // twenty requests arrive while a reload is under way.
        if (prepared++ == 0) {
            firstBegun.set_value();
            gate.pass();
        }
        return ConfigReload::Commit([] { return std::string("reloaded"); });
    });
    std::vector<std::future<std::string>> outcomes;
    outcomes.push_back(ask(reload, loop));
    // Asking only after the first reload has begun ensures that none of the twenty can be served
    // by that first reload.
    firstBegun.get_future().wait();
    for (int i = 0; i < 20; ++i) outcomes.push_back(ask(reload, loop));
    gate.open();
    for (auto& outcome : outcomes) {
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), "");
    }
    // One reload for the first request, one more for the twenty that came while it ran.
    EXPECT_EQ(prepared, 2);
}

TEST(ConfigReload, AnExceptionIsAFailedReloadAndTheNextOneRuns) {
    Loop loop;
    bool fail = true;
    int committed = 0;
    ConfigReload reload([&](ReloadTrigger) -> base::Result<ConfigReload::Commit> {
        // Thrown from Prepare; the expected outcome carries this text behind an "unexpected
        // failure: " prefix, and nothing is committed.
        if (fail) throw std::runtime_error("thread: Resource temporarily unavailable");
        return ConfigReload::Commit([&] {
            ++committed;
            return std::string("reloaded");
        });
    });
    auto failed = ask(reload, loop);
    ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(failed.get(), "unexpected failure: thread: Resource temporarily unavailable");
    EXPECT_EQ(committed, 0);
    // The request after a failure gets a fresh Prepare, which now succeeds and commits once.
    fail = false;
    auto next = ask(reload, loop);
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), "");
    EXPECT_EQ(committed, 1);
}

TEST(ConfigReload, AReloadPastItsTimeLimitFailsAndPutsNothingInService) {
    Loop loop;
    Gate gate;
    std::atomic<bool> stall{true};
    std::atomic<int> committed{0};
    std::promise<void> lateOneDone;
    ConfigReload reload(
        [&](ReloadTrigger) -> base::Result<ConfigReload::Commit> {
            // `exchange` returns true only on the first call, so only the first reload stalls, and
            // only until the gate opens.
            if (stall.exchange(false)) gate.pass();
            return ConfigReload::Commit([&] {
                ++committed;
                return std::string("reloaded");
            });
        },
        200ms);
    // With a 200 ms limit, this outcome comes from the loop's executor while Prepare is still held
    // at the gate.
    auto late = ask(reload, loop);
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_NE(late.get().find("did not finish within 1 s"), std::string::npos);
    // The stalled reload ends after its time: what it built does not go in service.
    gate.open();
    auto next = ask(reload, loop);
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), "");
    EXPECT_EQ(committed, 1);
}

}  // namespace
