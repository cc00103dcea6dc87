// The standard process collector: seven process_* families about this process (CPU time,
// file descriptors, memory, start time), read from the proc file system at every scrape.
// A figure that cannot be read is left out of the scrape without an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "metrics/model.hpp"

namespace metrics {

class ProcessCollector final : public Collector {
  public:
    // `procRoot` is where the proc file system is mounted; tests point it at a fixture tree
    // holding self/stat, self/limits, self/fd/ and stat.
    explicit ProcessCollector(std::filesystem::path procRoot = "/proc");

    void Describe(DescriptorSink& ch) const override;
    boost::asio::awaitable<void> Collect(SampleSink& ch) override;

  private:
    std::filesystem::path procRoot_;
    DescPtr cpuSeconds_;
    DescPtr openFds_;
    DescPtr maxFds_;
    DescPtr virtualMemory_;
    DescPtr virtualMemoryMax_;
    DescPtr residentMemory_;
    DescPtr startTime_;
};

// The whole content of a proc file, or nothing when it cannot be read. Proc files report a
// size of zero, so they are read to their end rather than by size.
std::optional<std::string> readProcFile(const std::filesystem::path& path);

}  // namespace metrics
