/*
 * Reports gauges for the running process: its thread count from the proc status file, three HTTP
 * figures from shared atomic counters, glibc heap totals, and a constant build-information sample.
 * The constructor creates every descriptor once, Describe lists them all, and Collect reads the
 * current figures on each scrape and pairs them with those descriptors. Samples whose source
 * cannot be read are dropped rather than sent as zero, so a scrape may carry fewer samples than
 * Describe lists.
 */
#include "metrics/runtime_collector.hpp"

#include <algorithm>
#include <boost/version.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/glibc_heap.hpp"
#include "base/trim.hpp"
#include "metrics/process_collector.hpp"

namespace metrics {
namespace {

// The "Threads:" line of /proc/self/status.
std::optional<std::uint64_t> parseThreadCount(std::string_view status) {
    // Walks the text one line at a time; only the first line starting with the key is parsed, and
    // a malformed value there yields nullopt without looking further.
    constexpr std::string_view key = "Threads:";
    std::size_t pos = 0;
    while (pos < status.size()) {
        // find returns npos on a last line with no newline, so min clamps the end to the text
        // size; pos then passes the size and the loop stops.
        const std::size_t end = std::min(status.find('\n', pos), status.size());
        std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key)) continue;
        line = base::trimBlanks(line.substr(key.size()));
        std::uint64_t value = 0;
        // The number must fill the whole trimmed rest of the line, so "Threads:\t12" gives 12
        // while "Threads:\t12 x" or a missing number gives nullopt.
        const auto [last, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc{} || last != line.data() + line.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// BOOST_VERSION packs major*100000 + minor*100 + patch, so dividing by 100000, taking /100 %1000
// and taking %100 recover the three parts as "major.minor.patch".
std::string boostVersion() {
    return std::to_string(BOOST_VERSION / 100000) + "." +
           std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100);
}

void emitGauge(SampleSink& ch, const DescPtr& desc, double value) {
    ch.push_back(Sample{desc, MetricType::Gauge, nullptr, value});
}

}  // namespace

// Every value comes from compile-time macros, so the pairs are the same on every call for a given
// build.
std::vector<std::pair<std::string, std::string>> buildInformation() {
    return {
        {"boost_version", boostVersion()},
        {"build_type", PDE_BUILD_TYPE},
        {"compiler_version", __VERSION__},
        {"libstdcxx_date", std::to_string(__GLIBCXX__)},
        {"libstdcxx_release", std::to_string(_GLIBCXX_RELEASE)},
    };
}

// The build-information pairs are attached to their descriptor here, so its labels stay fixed for
// the life of the collector.
RuntimeCollector::RuntimeCollector(std::filesystem::path procRoot,
                                   const base::RuntimeCounters& counters)
    : procRoot_(std::move(procRoot)),
      counters_(counters),
      threads_(newDesc("cxx_threads", "Number of operating-system threads of the process.")),
      httpConnectionsOpen_(newDesc("cxx_http_connections_open",
                                   "Number of accepted HTTP connections currently open.")),
      httpRequestsInFlight_(newDesc("cxx_http_requests_in_flight",
                                    "Number of HTTP requests currently being handled.")),
      upstreamRequestsInFlight_(newDesc("cxx_upstream_requests_in_flight",
                                        "Number of outgoing HTTPS requests not yet finished.")),
      mallocArena_(newDesc("cxx_malloc_arena_bytes",
                           "Bytes the allocator has taken from the system for its arenas, "
                           "not counting blocks mapped on their own.")),
      mallocInUse_(newDesc("cxx_malloc_in_use_bytes",
                           "Bytes of the allocator's arenas handed out and not yet freed.")),
      mallocFree_(
          newDesc("cxx_malloc_free_bytes", "Bytes of the allocator's arenas free for reuse.")),
      mallocMmap_(newDesc("cxx_malloc_mmap_bytes",
                          "Bytes in large blocks the allocator mapped on their own.")),
      buildInfo_(newDesc("cxx_build_info",
                         "Versions of the compiler, the C++ standard library and Boost the "
                         "program was built with, and its build type; the value is always 1.",
                         {}, buildInformation())) {}

// All nine descriptors are listed, including those Collect may skip when the status file or the
// glibc figures are unavailable.
void RuntimeCollector::Describe(DescriptorSink& ch) const {
    ch.insert(ch.end(),
              {threads_, httpConnectionsOpen_, httpRequestsInFlight_, upstreamRequestsInFlight_,
               mallocArena_, mallocInUse_, mallocFree_, mallocMmap_, buildInfo_});
}

// Everything here is read from memory or from proc files, so it runs inline on the
// scrape's coroutine.
boost::asio::awaitable<void> RuntimeCollector::Collect(SampleSink& ch) {
    // A missing or unreadable status file, or one whose thread line does not parse, leaves out
    // only the thread sample.
    if (const auto status = readProcFile(procRoot_ / "self" / "status")) {
        if (const auto threads = parseThreadCount(*status)) {
            emitGauge(ch, threads_, static_cast<double>(*threads));
        }
    }
    // Each counter is loaded separately, so the three figures are not taken as one consistent
    // snapshot.
    emitGauge(ch, httpConnectionsOpen_, static_cast<double>(counters_.httpConnectionsOpen.load()));
    emitGauge(ch, httpRequestsInFlight_,
              static_cast<double>(counters_.httpRequestsInFlight.load()));
    emitGauge(ch, upstreamRequestsInFlight_,
              static_cast<double>(counters_.upstreamRequestsInFlight.load()));

    // mallinfo2 sums over all arenas, the main heap and those of other threads. When another
    // allocator has replaced glibc's (a sanitizer, jemalloc), glibc reports nothing at all
    // and the four figures are left out rather than shown as zero.
    const struct mallinfo2 info = base::glibcHeapInfo();
    // Both the arena and the separately mapped totals at zero is taken as glibc not being the
    // allocator; any other result emits all four.
    if (info.arena != 0 || info.hblkhd != 0) {
        emitGauge(ch, mallocArena_, static_cast<double>(info.arena));
        emitGauge(ch, mallocInUse_, static_cast<double>(info.uordblks));
        emitGauge(ch, mallocFree_, static_cast<double>(info.fordblks));
        emitGauge(ch, mallocMmap_, static_cast<double>(info.hblkhd));
    }
    // The sample's value is always 1; the information it carries lies in the descriptor's labels.
    emitGauge(ch, buildInfo_, 1);
    // With no co_await in the body, co_return is what makes this function a coroutine.
    co_return;
}

}  // namespace metrics
