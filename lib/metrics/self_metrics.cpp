/*
 * Exposes the handler's scrape counts by status code, and the scrapes in flight, as a Collector.
 * The preset codes get their labels built once in the constructor and lock-free counters, so they
 * are reported from zero onward. Any other code goes into a mutex-guarded map and appears only
 * after its first use. Collect reads each counter on its own, so one collection is not an atomic
 * snapshot across codes.
 */
#include "metrics/self_metrics.hpp"

#include <string>

namespace metrics {
namespace {

LabelValues codeLabel(int status) {
    // Builds a fresh label per call; codes outside the presets pay this on every Collect.
    return ownedLabelValues({std::to_string(status)});
}

}  // namespace

HandlerMetrics::HandlerMetrics()
    : requestsDesc_(newDesc("promhttp_metric_handler_requests_total",
                            "Total number of scrapes by HTTP status code.", {"code"})),
      inFlightDesc_(newDesc("promhttp_metric_handler_requests_in_flight",
                            "Current number of scrapes being served.")) {
    for (std::size_t i = 0; i < kPresetCodes.size(); ++i) {
        presetLabels_[i] = codeLabel(kPresetCodes[i]);
    }
}

void HandlerMetrics::Describe(DescriptorSink& ch) const {
    ch.push_back(requestsDesc_);
    ch.push_back(inFlightDesc_);
}

boost::asio::awaitable<void> HandlerMetrics::Collect(SampleSink& ch) {
    // Preset samples come first in preset order, then other codes in ascending order, as the map
    // sorts them.
    for (std::size_t i = 0; i < kPresetCodes.size(); ++i) {
        ch.push_back(Sample{requestsDesc_, MetricType::Counter, presetLabels_[i],
                            static_cast<double>(presetCounts_[i].load())});
    }
    {
        std::lock_guard lock(otherCountsMutex_);
        for (const auto& [status, count] : otherCounts_) {
            ch.push_back(Sample{requestsDesc_, MetricType::Counter, codeLabel(status),
                                static_cast<double>(count)});
        }
    }
    ch.push_back(
        Sample{inFlightDesc_, MetricType::Gauge, nullptr, static_cast<double>(inFlight_.load())});
    co_return;
}

void HandlerMetrics::countResponse(int status) {
    // A response with no status set was sent as 200, so it is counted there.
    if (status == 0) status = 200;
    for (std::size_t i = 0; i < kPresetCodes.size(); ++i) {
        if (kPresetCodes[i] == status) {
            ++presetCounts_[i];
            return;
        }
    }
    std::lock_guard lock(otherCountsMutex_);
    // operator[] starts a new code at zero, so its first response counts 1.
    ++otherCounts_[status];
}

}  // namespace metrics
