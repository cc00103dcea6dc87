// The runtime statistics collector: figures of the C++ runtime under the prefix "cxx_"
// (the language's name, as other client libraries use "go_" or "jvm_"): operating-system
// threads, the coroutines the exporter keeps open for HTTP connections and requests,
// glibc allocator statistics, and one information sample naming the toolchain and build.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime_counters.hpp"
#include "metrics/model.hpp"

namespace metrics {

// The toolchain and build the program was made with, as (name, value) pairs: the labels of
// the information sample, also shown by the program's version output.
std::vector<std::pair<std::string, std::string>> buildInformation();

class RuntimeCollector final : public Collector {
  public:
    // `procRoot` is where the proc file system is mounted (its self/status gives the thread
    // count); `counters` are the gauges the HTTP libraries keep up to date.
    explicit RuntimeCollector(std::filesystem::path procRoot = "/proc",
                              const base::RuntimeCounters& counters = base::runtimeCounters());

    void Describe(DescriptorSink& ch) const override;
    boost::asio::awaitable<void> Collect(SampleSink& ch) override;

  private:
    std::filesystem::path procRoot_;
    const base::RuntimeCounters& counters_;
    DescPtr threads_;
    DescPtr httpConnectionsOpen_;
    DescPtr httpRequestsInFlight_;
    DescPtr upstreamRequestsInFlight_;
    DescPtr mallocArena_;
    DescPtr mallocInUse_;
    DescPtr mallocFree_;
    DescPtr mallocMmap_;
    DescPtr buildInfo_;
};

}  // namespace metrics
