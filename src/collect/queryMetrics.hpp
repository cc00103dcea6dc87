// The exporter's own view of its Panorama queries, produced by every scrape of the device
// collector: whether each query of the gather that served the scrape succeeded and how long it
// took, whether key requests are held because Panorama refused the credentials, and, since
// start, the failed queries, the key renewals and failed key requests, and the scrapes that
// joined a gather or were cancelled. Operators alert on these rather than on device series that
// have gone missing.
#pragma once

#include <array>
#include <string>

#include "metrics/model.hpp"
#include "panorama/queries.hpp"
#include "session/gather.hpp"
#include "session/panoramaSession.hpp"

// One query of one scrape.
struct QueryReport {
    bool succeeded = false;
    double seconds = 0;
};
// Every query of one scrape, in the order of the query table.
using QueryReports = std::array<QueryReport, kQueries.size()>;

class QueryMetrics {
  public:
    explicit QueryMetrics(const std::string& panoHost);

    void Describe(metrics::DescriptorSink& ch) const;

    // Emits the samples of all families for one scrape.
    void report(const QueryReports& reports, const KeyCounts& keys, const GatherCounters& counters,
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
    // Label values: each query of the table; and the server alone for the renewals.
    std::array<metrics::LabelValues, kQueries.size()> queryLabels_;
    metrics::LabelValues serverLabels_;
};
