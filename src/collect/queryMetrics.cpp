/*
 * Builds the descriptors and label values of the exporter's own families once, in the constructor,
 * so that each scrape only pushes samples. report emits three samples for each query, in
 * query-table order, then six samples labelled with the server alone. Describe lists the same nine
 * descriptors, in the order they are declared.
 */
#include "collect/queryMetrics.hpp"

namespace {

using metrics::newDesc;

// Label values that own their texts, unlike the device labels that view shared storage.
metrics::LabelValues labelValues(std::vector<std::string> values) {
    return metrics::ownedLabelValues(std::move(values));
}

}  // namespace

// The three query families carry query and panorama_server labels; the other six carry only
// panorama_server.
QueryMetrics::QueryMetrics(const std::string& panoHost)
    : querySuccess_(newDesc(
          "panos_exporter_query_success",
          "Whether the Panorama query of the gather that served this scrape succeeded (1) or not "
          "(0); overlapping scrapes share one gather, and a query still open at the scrape's "
          "deadline failed for it.",
          {"query", "panorama_server"})),
      queryDuration_(newDesc("panos_exporter_query_duration_seconds",
                             "How long the Panorama query of the gather that served this scrape "
                             "took, in seconds, or the time the scrape had when it ran longer.",
                             {"query", "panorama_server"})),
      queryFailures_(newDesc("panos_exporter_query_failures_total",
                             "Panorama queries that failed since the exporter started, counted "
                             "once per gather (overlapping scrapes share one), and once per "
                             "scrape whose deadline came before the answer.",
                             {"query", "panorama_server"})),
      keyRenewals_(newDesc("panos_exporter_key_renewals_total",
                           "API keys obtained since start because Panorama refused the key in use.",
                           {"panorama_server"})),
      keyRequestFailures_(newDesc(
          "panos_exporter_key_request_failures_total",
          "Key requests since start that gave no usable API key: the request failed, or Panorama "
          "refused the new key at its first use.",
          {"panorama_server"})),
      credentialsRefused_(newDesc(
          "panos_exporter_credentials_refused",
          "Whether Panorama refused the exporter's credentials (1), so that no key request is "
          "sent until the exporter is reloaded or restarted, or not (0).",
          {"panorama_server"})),
      keyRequestFailing_(newDesc(
          "panos_exporter_key_request_failing",
          "Whether the latest key request gave no usable API key (1: it failed, Panorama refused "
          "the new key at its first use, or refused the credentials) or obtained a key (0).",
          {"panorama_server"})),
      scrapesJoined_(newDesc("panos_exporter_scrapes_joined_total",
                             "Scrapes since start served by a gather of the Panorama queries "
                             "that an earlier scrape had started.",
                             {"panorama_server"})),
      scrapesCancelled_(newDesc("panos_exporter_scrapes_cancelled_total",
                                "Scrapes since start whose client left before they were answered.",
                                {"panorama_server"})),
      serverLabels_(labelValues({panoHost})) {
    // Index i matches kQueries, so queryLabels_[i] holds {name of query i, host} for report's
    // sample of the same index.
    for (std::size_t i = 0; i < kQueries.size(); ++i) {
        queryLabels_[i] = labelValues({std::string(kQueries[i].name), panoHost});
    }
}

void QueryMetrics::Describe(metrics::DescriptorSink& ch) const {
    // The nine descriptors, each pushed once in declaration order.
    for (const auto& desc :
         {querySuccess_, queryDuration_, queryFailures_, keyRenewals_, keyRequestFailures_,
          credentialsRefused_, keyRequestFailing_, scrapesJoined_, scrapesCancelled_}) {
        ch.push_back(desc);
    }
}

void QueryMetrics::report(const QueryReports& reports, const KeyCounts& keys,
                          const GatherCounters& counters, metrics::SampleSink& ch) const {
    constexpr auto gauge = metrics::MetricType::Gauge;
    constexpr auto counter = metrics::MetricType::Counter;
    // reports has kQueries.size() entries by its type, so i is always in range for kQueries and
    // queryLabels_.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // A count since start, looked up by the query's identifier rather than by its index.
        const auto failures = static_cast<double>(counters.failures(kQueries[i].query));
        // Success is a 0 or 1 gauge for this scrape only.
        ch.push_back({querySuccess_, gauge, queryLabels_[i], reports[i].succeeded ? 1.0 : 0.0});
        ch.push_back({queryDuration_, gauge, queryLabels_[i], reports[i].seconds});
        ch.push_back({queryFailures_, counter, queryLabels_[i], failures});
    }
    // Key figures since start, taken from the KeyCounts passed in.
    ch.push_back({keyRenewals_, counter, serverLabels_, static_cast<double>(keys.renewals)});
    ch.push_back(
        {keyRequestFailures_, counter, serverLabels_, static_cast<double>(keys.failedRequests)});
    // The two key states as 0 or 1 gauges.
    ch.push_back({credentialsRefused_, gauge, serverLabels_, keys.credentialsRefused ? 1.0 : 0.0});
    ch.push_back({keyRequestFailing_, gauge, serverLabels_, keys.keyFailing ? 1.0 : 0.0});
    // Joined and cancelled scrapes are counts since start from the gather counters.
    ch.push_back({scrapesJoined_, counter, serverLabels_, static_cast<double>(counters.joined())});
    ch.push_back(
        {scrapesCancelled_, counter, serverLabels_, static_cast<double>(counters.cancelled())});
}
