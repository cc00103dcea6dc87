#include "service/probeTargets.hpp"

#include <string>
#include <utility>

#include "collect/collector.hpp"
#include "log/log.hpp"
#include "metrics/handler.hpp"
#include "metrics/validation.hpp"
#include "panorama/panorama.hpp"
#include "panorama/panoramaHost.hpp"

namespace {

constexpr std::array<const char*, 2> kQueries{"inventory", "health"};

OptionalMetrics targetOptional(const targets::Target& settings, const OptionalMetrics& defaults) {
    if (!settings.optionalMetrics) return defaults;
    std::string list;
    for (const std::string& group : *settings.optionalMetrics) list += group + ",";
    // The groups were checked when the file was read.
    return parseOptionalMetrics(list).value();
}

// The per-target counters of /metrics.
class TargetCounters : public metrics::Collector {
  public:
    explicit TargetCounters(std::vector<const ProbeTarget*> targets)
        : targets_(std::move(targets)),
          probes_(metrics::newDesc("panos_exporter_target_probes_total",
                                   "Probes of the target's Panorama answered since start.",
                                   {"target"})),
          failures_(metrics::newDesc("panos_exporter_target_query_failures_total",
                                     "Queries of the target's Panorama that failed since start.",
                                     {"query", "target"})),
          renewals_(metrics::newDesc("panos_exporter_target_key_renewals_total",
                                     "API keys obtained since start because the target's Panorama "
                                     "refused the key in use.",
                                     {"target"})) {}

    void Describe(metrics::DescriptorSink& ch) const override {
        for (const auto& desc : {probes_, failures_, renewals_}) ch.push_back(desc);
    }

    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override {
        constexpr auto counter = metrics::MetricType::Counter;
        for (const ProbeTarget* target : targets_) {
            const TargetCounts counts = target->counts();
            const auto labels = metrics::ownedLabelValues({target->name()});
            ch.push_back({probes_, counter, labels, static_cast<double>(counts.probes)});
            ch.push_back({renewals_, counter, labels, static_cast<double>(counts.keyRenewals)});
            for (std::size_t q = 0; q < kQueries.size(); ++q) {
                ch.push_back({failures_, counter,
                              metrics::ownedLabelValues({kQueries[q], target->name()}),
                              static_cast<double>(counts.queryFailures[q])});
            }
        }
        co_return;
    }

  private:
    std::vector<const ProbeTarget*> targets_;
    metrics::DescPtr probes_;
    metrics::DescPtr failures_;
    metrics::DescPtr renewals_;
};

}  // namespace

ProbeTarget::ProbeTarget(const targets::Target& settings, const OptionalMetrics& optional,
                         https::ClientOptions clientOptions, metrics::HandlerOptions handling)
    : name_(settings.name) {
    auto pano = std::make_shared<Panorama>(settings.host, settings.username, settings.password,
                                           targetClientOptions(std::move(clientOptions), settings));
    collector_ = newPanosCollector(std::move(pano), targetOptional(settings, optional));
    // Every probe is counted, and a failed query is logged with the target's name, which the
    // query's own record does not carry.
    collector_->observeScrapes(
        [this, host = settings.host](const QueryReport& inventory, const QueryReport& health) {
            ++probes_;
            const std::array<const QueryReport*, 2> reports{&inventory, &health};
            for (std::size_t q = 0; q < kQueries.size(); ++q) {
                if (reports[q]->succeeded) continue;
                console::error("Probe of target ", name_, " (", host, "): the ", kQueries[q],
                               " query failed.");
            }
        });
    registry_.MustRegister(collector_);
    handling.ownLimit = std::make_shared<metrics::ScrapeLimit>((handling.limit->most() + 1) / 2);
    handler_ = metrics::newHandler(registry_, std::move(handling));
}

TargetCounts ProbeTarget::counts() const {
    return {probes_.load(),
            {collector_->queryFailures(Query::inventory), collector_->queryFailures(Query::health)},
            collector_->keyRenewals()};
}

boost::asio::awaitable<void> ProbeTarget::probe(const http::Request& request,
                                                http::ResponseWriter& response) const {
    return handler_(request, response);
}

ProbeTargets::ProbeTargets(const std::vector<targets::Target>& list,
                           const OptionalMetrics& defaults,
                           const https::ClientOptions& clientOptions,
                           const metrics::HandlerOptions& handling) {
    for (const targets::Target& settings : list) {
        targets_.emplace(settings.name, std::make_unique<ProbeTarget>(settings, defaults,
                                                                      clientOptions, handling));
    }
}

const ProbeTarget* ProbeTargets::find(std::string_view name) const {
    const auto found = targets_.find(name);
    return found == targets_.end() ? nullptr : found->second.get();
}

std::shared_ptr<metrics::Collector> ProbeTargets::counters() const {
    std::vector<const ProbeTarget*> list;
    for (const auto& [name, target] : targets_) list.push_back(target.get());
    return std::make_shared<TargetCounters>(std::move(list));
}

https::ClientOptions targetClientOptions(https::ClientOptions options,
                                         const targets::Target& settings) {
    // The file's CA is the only trust of this target: another target's Panorama, or a
    // certificate from the system bundle, cannot stand in for it.
    if (!settings.caFile.empty()) {
        options.caFile = settings.caFile;
        options.caDirectory.clear();
    }
    return options;
}

base::Result<std::vector<targets::Target>> loadTargetsFile(const std::string& path) {
    const targets::Checks checks{[](std::string_view host) -> base::Result<void> {
                                     // The host labels every device sample of the target.
                                     if (!metrics::isValidUtf8(host))
                                         return base::Error{"not valid UTF-8"};
                                     return checkPanoramaHost(host);
                                 },
                                 [](const std::vector<std::string>& groups) -> base::Result<void> {
                                     for (const std::string& group : groups) {
                                         if (auto parsed = parseOptionalMetrics(group); !parsed)
                                             return parsed.error();
                                     }
                                     return {};
                                 }};
    return targets::load(path, checks);
}
