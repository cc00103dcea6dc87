/*
 * Tests the runtime collector by running its Collect coroutine to completion on a private
 * io_context and checking the samples by metric name. A fixture directory stands in for the proc
 * root to fix the thread count, and removing its status file checks that only the thread sample
 * disappears. Sanitizer builds expect the four allocator gauges to be missing, which changes the
 * expected sample and family counts from 9 to 5.
 */
#include "metrics/runtime_collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// Sanitizers bring their own allocator, about which glibc's statistics know nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#else
// Decides at compile time whether the allocator gauges are expected, since the collector omits
// them when glibc reports no heap.
constexpr bool kGlibcAllocator = true;
#endif

SampleSink collect(Collector& collector) {
    SampleSink sink;
    boost::asio::io_context io;
    // use_future turns the coroutine into a future; run returns once it finishes, and get rethrows
    // any exception it raised.
    auto done = boost::asio::co_spawn(io, collector.Collect(sink), boost::asio::use_future);
    io.run();
    done.get();
    return sink;
}

// Besides mapping names to values, this checks that each sample is a gauge and that no name
// appears twice, since emplace fails on a duplicate.
std::map<std::string, double> valuesByName(const SampleSink& sink) {
    std::map<std::string, double> values;
    for (const auto& sample : sink) {
        EXPECT_EQ(sample.type, MetricType::Gauge) << sample.desc->name;
        EXPECT_TRUE(values.emplace(sample.desc->name, sample.value).second) << sample.desc->name;
    }
    return values;
}

TEST(RuntimeCollector, ReportsThreadsAndCounters) {
    base::RuntimeCounters counters;
    counters.httpConnectionsOpen = 3;
    counters.httpRequestsInFlight = 2;
    counters.upstreamRequestsInFlight = 5;
    // A second thread that stays alive while the figures are taken.
    std::latch release(1);
    // The helper blocks on the latch, so the process has at least two threads while the figures
    // are taken; it is released and joined only afterwards.
    std::thread helper([&] { release.wait(); });
    RuntimeCollector collector("/proc", counters);

    const auto values = valuesByName(collect(collector));
    release.count_down();
    helper.join();

    EXPECT_GE(values.at("cxx_threads"), 2);
    EXPECT_EQ(values.at("cxx_http_connections_open"), 3);
    EXPECT_EQ(values.at("cxx_http_requests_in_flight"), 2);
    EXPECT_EQ(values.at("cxx_upstream_requests_in_flight"), 5);
    EXPECT_EQ(values.at("cxx_build_info"), 1);
}

TEST(RuntimeCollector, ReportsGlibcAllocatorStatistics) {
    // A live 1 MiB (1048576-byte) block guarantees the heap figures include at least that much
    // while Collect runs.
    const auto block = std::make_unique<std::vector<char>>(1 << 20);
    RuntimeCollector collector;

    const auto values = valuesByName(collect(collector));

    if (!kGlibcAllocator) {
        EXPECT_FALSE(values.contains("cxx_malloc_arena_bytes"));
        EXPECT_FALSE(values.contains("cxx_malloc_in_use_bytes"));
        // Five samples remain: threads, the three HTTP counters and build information.
        EXPECT_EQ(values.size(), 5u);
        return;
    }
    // The megabyte block is either in an arena or mapped on its own.
    EXPECT_GE(values.at("cxx_malloc_in_use_bytes") + values.at("cxx_malloc_mmap_bytes"),
              static_cast<double>(block->size()));
    // Bytes in use plus bytes free within the arenas cannot exceed the arena total.
    EXPECT_GE(values.at("cxx_malloc_arena_bytes"),
              values.at("cxx_malloc_in_use_bytes") + values.at("cxx_malloc_free_bytes"));
    EXPECT_EQ(values.size(), 9u);
}

TEST(RuntimeCollector, BuildInfoNamesToolchainAndBuildType) {
    RuntimeCollector collector;
    const auto sink = collect(collector);
    const auto info = std::find_if(sink.begin(), sink.end(), [](const Sample& sample) {
        return sample.desc->name == "cxx_build_info";
    });
    ASSERT_NE(info, sink.end());

    // Copying into a std::map sorts the labels by name, which is why ElementsAre lists them in
    // alphabetical order.
    std::map<std::string, std::string> labels(info->desc->constLabels.begin(),
                                              info->desc->constLabels.end());
    EXPECT_THAT(
        labels,
        ::testing::ElementsAre(
            ::testing::Pair("boost_version", ::testing::MatchesRegex("1\\.[0-9]+\\.[0-9]+")),
            ::testing::Pair("build_type", ::testing::Not(::testing::IsEmpty())),
            ::testing::Pair("compiler_version", __VERSION__),
            ::testing::Pair("libstdcxx_date", ::testing::MatchesRegex("[0-9]{8}")),
            ::testing::Pair("libstdcxx_release", ::testing::MatchesRegex("[0-9]+"))));
}

TEST(RuntimeCollector, ThreadCountComesFromTheStatusFile) {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, returning null on
    // failure.
    std::string pattern = (fs::temp_directory_path() / "proc-fixture-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "self");
    std::ofstream(root / "self" / "status")
        << "Name:\tpanos-exporter\nState:\tS (sleeping)\nThreads:\t12\nCpus_allowed:\tff\n";
    RuntimeCollector withStatus(root);
    const auto fromFixture = valuesByName(collect(withStatus));

    // With the status file gone, only the thread sample should disappear; the size check below
    // confirms all other samples remain.
    fs::remove(root / "self" / "status");
    RuntimeCollector withoutStatus(root);
    const auto withoutFile = valuesByName(collect(withoutStatus));
    fs::remove_all(root);

    EXPECT_EQ(fromFixture.at("cxx_threads"), 12);
    EXPECT_FALSE(withoutFile.contains("cxx_threads"));
    EXPECT_EQ(withoutFile.size(), fromFixture.size() - 1);
}

TEST(RuntimeCollector, PassesRegistrationAndGathering) {
    Registry registry;
    const auto registered = registry.Register(std::make_shared<RuntimeCollector>());
    ASSERT_TRUE(registered) << registered.error().text;

    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, registry.Gather(), boost::asio::use_future);
    io.run();
    const Gathered gathered = result.get();

    EXPECT_THAT(gathered.errors, ::testing::IsEmpty());
    // One family is expected per emitted gauge name, and that count depends on whether the glibc
    // figures are present.
    EXPECT_EQ(gathered.families.size(), kGlibcAllocator ? 9u : 5u);
}

}  // namespace
}  // namespace metrics
