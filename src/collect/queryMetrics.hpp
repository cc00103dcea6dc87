// The exporter's own view of its Panorama queries, produced by every scrape of the device
// collector: whether each query of the gather that served the scrape succeeded and how long it
// took, whether key requests are held because Panorama refused the credentials, and, since
// start, the failed queries, the key renewals and failed key requests, and the scrapes that
// joined a gather or were cancelled. Operators alert on these rather than on device series that
// have gone missing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "metrics/model.hpp"

// The two queries of a gather, in the order of their samples.
enum class Query { inventory = 0, health = 1 };

// What the key renewal has done since start, and whether it holds key requests now.
struct KeyCounts {
    std::uint64_t renewals = 0;
    std::uint64_t failedRequests = 0;
    bool credentialsRefused = false;
    bool keyFailing = false;  // the latest key request gave no usable key
};

// One query of one scrape.
struct QueryReport {
    bool succeeded = false;
    double seconds = 0;
};

class QueryMetrics {
  public:
    explicit QueryMetrics(const std::string& panoHost);

    void Describe(metrics::DescriptorSink& ch) const;

    // A failed query: once per gather, and once more for each scrape whose deadline came
    // before the query's answer.
    void countFailure(Query query);
    // The failed queries counted so far.
    std::uint64_t failures(Query query) const {
        return failures_[static_cast<std::size_t>(query)].load();
    }
    // A scrape served by a gather that another scrape had started.
    void countJoined();
    // A scrape whose client left before it was answered.
    void countCancelled();

    // Emits the samples of all families for one scrape.
    void report(const QueryReport& inventory, const QueryReport& health, const KeyCounts& keys,
                metrics::SampleSink& ch) const;

  private:
    metrics::DescPtr querySuccess_;
    metrics::DescPtr queryDuration_;
    metrics::DescPtr queryFailures_;
    metrics::DescPtr keyRenewals_;
    metrics::DescPtr keyRequestFailures_;
    metrics::DescPtr credentialsRefused_;
    metrics::DescPtr keyRequestFailing_;
    metrics::DescPtr scrapesJoined_;
    metrics::DescPtr scrapesCancelled_;
    // Label values: inventory, health; and the server alone for the renewals.
    std::array<metrics::LabelValues, 2> queryLabels_;
    metrics::LabelValues serverLabels_;
    std::array<std::atomic<std::uint64_t>, 2> failures_{};
    std::atomic<std::uint64_t> joined_{0};
    std::atomic<std::uint64_t> cancelled_{0};
};
