// The exporter's own view of its Panorama queries, produced by every scrape of the device
// collector: whether each query succeeded and how long it took in this scrape, and, since
// start, the failed queries and the key renewals. Operators alert on these rather than on
// device series that have gone missing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "metrics/model.hpp"

// One query of one scrape.
struct QueryReport {
    bool succeeded = false;
    double seconds = 0;
};

class QueryMetrics {
  public:
    explicit QueryMetrics(const std::string& panoHost);

    void Describe(metrics::DescriptorSink& ch) const;

    // Counts this scrape's failed queries, then emits the samples of all four families.
    void report(const QueryReport& inventory, const QueryReport& health, std::uint64_t keyRenewals,
                metrics::SampleSink& ch);

  private:
    metrics::DescPtr querySuccess_;
    metrics::DescPtr queryDuration_;
    metrics::DescPtr queryFailures_;
    metrics::DescPtr keyRenewals_;
    // Label values: inventory, health; and the server alone for the renewals.
    std::array<metrics::LabelValues, 2> queryLabels_;
    metrics::LabelValues serverLabels_;
    std::array<std::atomic<std::uint64_t>, 2> failures_{};
};
