/*
 * Describes the four query families of one Panorama and emits their samples on each scrape,
 * keeping failure counts since start in atomics across scrapes.
 */
#include "queryMetrics.hpp"

namespace {

using metrics::newDesc;

metrics::LabelValues labelValues(std::vector<std::string> values) {
    return metrics::ownedLabelValues(std::move(values));
}

}  // namespace

// Label values are built once; index 0 is inventory and 1 is health, the same order in which
// report takes its two reports.
QueryMetrics::QueryMetrics(const std::string& panoHost)
    : querySuccess_(newDesc("panos_exporter_query_success",
                            "Whether the Panorama query succeeded in this scrape (1) or not (0).",
                            {"query", "panorama_server"})),
      queryDuration_(newDesc("panos_exporter_query_duration_seconds",
                             "How long the Panorama query took in this scrape, in seconds.",
                             {"query", "panorama_server"})),
      queryFailures_(newDesc("panos_exporter_query_failures_total",
                             "Panorama queries that failed since the exporter started.",
                             {"query", "panorama_server"})),
      keyRenewals_(newDesc("panos_exporter_key_renewals_total",
                           "API keys obtained since start because Panorama refused the key in use.",
                           {"panorama_server"})),
      queryLabels_{labelValues({"inventory", panoHost}), labelValues({"health", panoHost})},
      serverLabels_(labelValues({panoHost})) {}

void QueryMetrics::Describe(metrics::DescriptorSink& ch) const {
    for (const auto& desc : {querySuccess_, queryDuration_, queryFailures_, keyRenewals_}) {
        ch.push_back(desc);
    }
}

void QueryMetrics::report(const QueryReport& inventory, const QueryReport& health,
                          std::uint64_t keyRenewals, metrics::SampleSink& ch) {
    constexpr auto gauge = metrics::MetricType::Gauge;
    constexpr auto counter = metrics::MetricType::Counter;
    const std::array<const QueryReport*, 2> reports{&inventory, &health};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // A failed query is counted before it is emitted: with 2 earlier failures, fetch_add
        // returns 2 and the sample shows 3.
        const std::uint64_t failures =
            reports[i]->succeeded ? failures_[i].load() : failures_[i].fetch_add(1) + 1;
        // Each query gets three samples, in the order success, duration and failures, and both
        // queries come before the renewals sample.
        ch.push_back({querySuccess_, gauge, queryLabels_[i], reports[i]->succeeded ? 1.0 : 0.0});
        ch.push_back({queryDuration_, gauge, queryLabels_[i], reports[i]->seconds});
        ch.push_back({queryFailures_, counter, queryLabels_[i], static_cast<double>(failures)});
    }
    // The caller supplies the renewal count; this class keeps none of its own.
    ch.push_back({keyRenewals_, counter, serverLabels_, static_cast<double>(keyRenewals)});
}
