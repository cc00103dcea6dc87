/*
 * Checks that GzipCompressor's output gunzips back to each input and shrinks exposition-like text,
 * and that GzipQueue runs turns one at a time with a single compressor. takeTurns spawns
 * coroutines on a four-thread pool that each take a turn in the queue. Inside each turn it
 * records, under a mutex, how many turns are running and which compressor address was handed over.
 * The queue test then reads the highest overlap and the set of addresses once the pool has joined.
 */
#include "metrics/gzip_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "metrics/test_gunzip.hpp"

namespace metrics {
namespace {

using testing::gunzip;

// Exposition-like text.
std::string sampleText() {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "panos_device_sessions{hostname=\"fw" + std::to_string(i) + "\"} " +
                std::to_string(i * 7919 % 100003) + "\n";
    }
    return text;
}

// Bytes that do not compress, so that the output takes the room of the worst case.
std::string randomBytes(std::size_t size) {
    // A fixed seed gives the same bytes on every run, so a failing case repeats exactly.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    // The cast keeps only the low byte of each 32-bit draw, which still leaves the bytes with no
    // pattern to compress.
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST(GzipCompressor, MakesOneGzipStreamOfTheInput) {
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"exposition text", sampleText()},
        {"empty", ""},
        {"incompressible", randomBytes(300000)},
        {"small and incompressible", randomBytes(100)},
    };
    GzipCompressor compressor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GzipStream stream = compressor.compress(c.input, std::pmr::get_default_resource());
        EXPECT_EQ(gunzip(stream.bytes()), c.input);
    }
}

TEST(GzipCompressor, ShrinksExpositionText) {
    const std::string text = sampleText();
    GzipCompressor compressor;
    const GzipStream stream = compressor.compress(text, std::pmr::get_default_resource());
    EXPECT_LT(stream.bytes().size(), text.size() / 5);
}

// Runs `count` coroutines that each take a turn in `queue`, on a pool of threads, and
// returns the most turns that ran at the same time and the compressors they were given.
std::pair<int, std::set<const GzipCompressor*>> takeTurns(GzipQueue& queue, int count) {
    boost::asio::thread_pool threads(4);
    std::mutex mutex;
    std::set<const GzipCompressor*> compressors;
    int running = 0;
    int mostRunning = 0;
    // The lambda captures the locals by reference; they stay alive because join below waits for
    // every detached coroutine to finish.
    for (int i = 0; i < count; ++i) {
        boost::asio::co_spawn(
            threads,
            [&]() -> boost::asio::awaitable<void> {
                co_await queue.inTurn([&](GzipCompressor& compressor) {
                    {
                        std::lock_guard lock(mutex);
                        // `running` counts turns currently inside `work`, and `mostRunning` keeps
                        // the highest value seen, read only after the pool has joined.
                        mostRunning = std::max(mostRunning, ++running);
                        compressors.insert(&compressor);
                    }
                    // Holding the turn for 5 ms gives coroutines on the other three threads time
                    // to enter too, if the queue ever let them, so an overlap would show in
                    // `mostRunning`.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    const GzipStream stream =
                        compressor.compress("a turn\n", std::pmr::get_default_resource());
                    EXPECT_EQ(gunzip(stream.bytes()), "a turn\n");
                    std::lock_guard lock(mutex);
                    --running;
                });
            },
            boost::asio::detached);
    }
    // join returns once all queued work, including every spawned coroutine and its turn, has run,
    // so the counts are final.
    threads.join();
    return {mostRunning, compressors};
}

TEST(GzipQueue, RunsOneTurnAtATimeWithOneReusedCompressor) {
    GzipQueue queue;
    // Eight turns on four threads: a maximum of 1 shows that no two turns overlapped, and a single
    // address shows that the one compressor was reused.
    const auto [mostRunning, compressors] = takeTurns(queue, 8);
    EXPECT_EQ(mostRunning, 1);
    EXPECT_EQ(compressors.size(), 1u);
}

}  // namespace
}  // namespace metrics
