// The metrics endpoint's own metrics: scrapes answered by HTTP status code, and scrapes
// being served right now. Updated with atomics, so scrapes never wait on each other here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "metrics/model.hpp"

namespace metrics {

class HandlerMetrics final : public Collector {
  public:
    HandlerMetrics();

    void Describe(DescriptorSink& ch) const override;
    boost::asio::awaitable<void> Collect(SampleSink& ch) override;

    void scrapeStarted() { ++inFlight_; }
    void scrapeEnded() { --inFlight_; }
    // Counts one answered scrape; status 0 (none set) counts as 200.
    void countResponse(int status);

  private:
    // The codes shown from the start, at 0.
    static constexpr std::array<int, 3> kPresetCodes{200, 500, 503};

    DescPtr requestsDesc_;
    DescPtr inFlightDesc_;
    std::array<LabelValues, kPresetCodes.size()> presetLabels_;
    std::array<std::atomic<std::uint64_t>, kPresetCodes.size()> presetCounts_{};
    std::atomic<std::int64_t> inFlight_{0};
    // Codes outside the preset ones appear once used; kept under a lock as they are rare.
    std::mutex otherCountsMutex_;
    std::map<int, std::uint64_t> otherCounts_;
};

}  // namespace metrics
