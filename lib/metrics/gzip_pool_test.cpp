/*
 * Tests that GzipCompressor appends one gzip stream after whatever `out` already holds, on inputs
 * that fit the first room tried and on inputs that force the retry at the full bound. Also tests
 * that GzipPool hands a returned compressor out again and keeps no more than its maximum of idle
 * ones.
 */
#include "metrics/gzip_pool.hpp"

#include <gtest/gtest.h>

#include <random>

#include "metrics/test_gunzip.hpp"

namespace metrics {
namespace {

using testing::gunzip;

// Exposition-like text, which shrinks well below the first room tried for the output.
std::string sampleText() {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "panos_device_sessions{hostname=\"fw" + std::to_string(i) + "\"} " +
                std::to_string(i * 7919 % 100003) + "\n";
    }
    return text;
}

// Bytes that do not compress, so that the output outgrows the first room tried.
std::string randomBytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST(GzipCompressor, MakesOneGzipStreamOfTheInputAfterWhatOutHolds) {
    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"exposition text", sampleText()},
        {"empty", ""},
        {"incompressible", randomBytes(300000)},
        {"small and incompressible", randomBytes(100)},
    };
    // For 300000 random bytes, the first room is 300000 / 4 + 4096 = 79096 bytes, far below the
    // output, so the retry at the bound runs. For 100 bytes, the first room is the smaller of the
    // bound and 4121 bytes.
    GzipCompressor compressor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix shows that compress appends, and that a failed first try leaves `out` as it
        // was.
        std::pmr::string out = "kept";
        compressor.compress(c.input, out);
        ASSERT_TRUE(std::string_view(out).starts_with("kept"));
        EXPECT_EQ(gunzip(std::string_view(out).substr(4)), c.input);
    }
}

TEST(GzipCompressor, ShrinksExpositionText) {
    const std::string text = sampleText();
    GzipCompressor compressor;
    std::pmr::string out;
    compressor.compress(text, out);
    EXPECT_LT(out.size(), text.size() / 5);
}

TEST(GzipPool, ReusesCompressors) {
    GzipPool pool;
    const GzipCompressor* first = nullptr;
    {
        auto lease = pool.acquire();
        // The address is kept to compare identity once the lease has gone back.
        first = &*lease;
    }
    EXPECT_EQ(pool.idleCount(), 1u);

    auto lease = pool.acquire();
    EXPECT_EQ(&*lease, first);
    EXPECT_EQ(pool.idleCount(), 0u);
    std::pmr::string compressed;
    // A reused compressor must still produce a complete, independent stream.
    lease->compress("fresh stream\n", compressed);
    EXPECT_EQ(gunzip(compressed), "fresh stream\n");
}

TEST(GzipPool, KeepsAtMostMaxIdleCompressors) {
    GzipPool pool(2);
    {
        auto a = pool.acquire();
        auto b = pool.acquire();
        // With none idle, each of the three leases gets a new compressor. On scope exit, all three
        // return, but the pool keeps only two and frees the third.
        auto c = pool.acquire();
        EXPECT_NE(&*a, &*b);
    }
    EXPECT_EQ(pool.idleCount(), 2u);
}

}  // namespace
}  // namespace metrics
