#include "metrics/gzip_pool.hpp"

#include <gtest/gtest.h>

#include "metrics/test_gunzip.hpp"

namespace metrics {
namespace {

using testing::gunzip;

// Text that is large and varied enough for deflate to emit output before the end.
std::string sampleText() {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "panos_device_sessions{hostname=\"fw" + std::to_string(i) + "\"} " +
                std::to_string(i * 7919 % 100003) + "\n";
    }
    return text;
}

TEST(GzipCompressor, StreamInflatesToTheInputFedInPieces) {
    const std::string text = sampleText();
    GzipCompressor compressor;
    std::string compressed;
    for (std::size_t offset = 0; offset < text.size(); offset += 10000) {
        compressor.compress(std::string_view(text).substr(offset, 10000), compressed);
    }
    compressor.finish(compressed);
    EXPECT_LT(compressed.size(), text.size() / 3);
    EXPECT_EQ(gunzip(compressed), text);
}

TEST(GzipCompressor, EmptyStreamIsAValidGzipStream) {
    GzipCompressor compressor;
    std::string compressed;
    compressor.finish(compressed);
    EXPECT_EQ(gunzip(compressed), "");
}

TEST(GzipPool, ReusesCompressorsEvenAfterAnAbandonedStream) {
    GzipPool pool;
    const std::string text = sampleText();
    const GzipCompressor* first = nullptr;
    {
        auto lease = pool.acquire();
        first = &*lease;
        std::string discarded;
        lease->compress(text, discarded);  // never finished, as when a client goes away
    }
    EXPECT_EQ(pool.idleCount(), 1u);

    auto lease = pool.acquire();
    EXPECT_EQ(&*lease, first);
    EXPECT_EQ(pool.idleCount(), 0u);
    std::string compressed;
    lease->compress("fresh stream\n", compressed);
    lease->finish(compressed);
    EXPECT_EQ(gunzip(compressed), "fresh stream\n");
}

TEST(GzipPool, KeepsAtMostMaxIdleCompressors) {
    GzipPool pool(2);
    {
        auto a = pool.acquire();
        auto b = pool.acquire();
        auto c = pool.acquire();
        EXPECT_NE(&*a, &*b);
    }
    EXPECT_EQ(pool.idleCount(), 2u);
}

}  // namespace
}  // namespace metrics
