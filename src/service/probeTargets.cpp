/*
 * Keeps the targets that /probe serves as one immutable map behind a mutex-guarded shared_ptr.
 * prepare builds a whole new map from a checked list, reusing unchanged ProbeTarget objects and
 * building fresh ones, with carried counts, for the rest; install swaps the new map in. Each
 * ProbeTarget wires a Panorama client into its own collector, registry and metrics handler.
 * TargetCounters reads the map in service at every scrape to export the per-target counters, and
 * the free functions derive each target's optional groups, client options and file checks.
 */
#include "service/probeTargets.hpp"

#include <string>
#include <utility>

#include "collect/collector.hpp"
#include "metrics/handler.hpp"
#include "metrics/validation.hpp"
#include "panorama/panorama.hpp"
#include "panorama/panoramaHost.hpp"

namespace {

// Label values for queryFailures, in the same order as TargetCounts::queryFailures and the
// Query::inventory, Query::health pair read in counts(); reordering one without the other
// mislabels the failures.
constexpr std::array<const char*, 2> kQueries{"inventory", "health"};

// The per-target counters of /metrics.
class TargetCounters : public metrics::Collector {
  public:
    // The descriptors are built once and shared by every sample; failures_ takes its label values
    // query first, then target.
    explicit TargetCounters(std::shared_ptr<const ProbeTargets> targets)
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
                                     {"target"})),
          refused_(
              metrics::newDesc("panos_exporter_credentials_refused",
                               "Whether the target's Panorama refused the exporter's credentials "
                               "(1), so that no key request is sent until the exporter is reloaded "
                               "or restarted, or not (0).",
                               {"panorama_server", "target"})) {}

    void Describe(metrics::DescriptorSink& ch) const override {
        for (const auto& desc : {probes_, failures_, renewals_, refused_}) ch.push_back(desc);
    }

    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override {
        constexpr auto counter = metrics::MetricType::Counter;
        // One snapshot of the map serves the whole scrape, so a reload during it doesn't change
        // which targets are reported.
        const auto targets = targets_->current();
        for (const auto& [name, target] : *targets) {
            const TargetCounts counts = target->counts();
            const auto labels = metrics::ownedLabelValues({name});
            ch.push_back({probes_, counter, labels, static_cast<double>(counts.probes)});
            ch.push_back({renewals_, counter, labels, static_cast<double>(counts.keyRenewals)});
            // One failures sample per query, so each target gives five samples in all: probes,
            // renewals, two failures and refused.
            for (std::size_t q = 0; q < kQueries.size(); ++q) {
                ch.push_back({failures_, counter, metrics::ownedLabelValues({kQueries[q], name}),
                              static_cast<double>(counts.queryFailures[q])});
            }
            // Unlike the others, this is a gauge read live from the collector, and it also carries
            // the Panorama host as a label.
            ch.push_back({refused_, metrics::MetricType::Gauge,
                          metrics::ownedLabelValues({target->settings().host, name}),
                          target->collector().credentialsRefused() ? 1.0 : 0.0});
        }
        co_return;
    }

  private:
    std::shared_ptr<const ProbeTargets> targets_;
    metrics::DescPtr probes_;
    metrics::DescPtr failures_;
    metrics::DescPtr renewals_;
    metrics::DescPtr refused_;
};

}  // namespace

ProbeTarget::ProbeTarget(const targets::Target& settings, const OptionalMetrics& optional,
                         https::ClientOptions clientOptions, metrics::HandlerOptions handling,
                         TargetCounts carried)
    : settings_(settings), carried_(carried) {
    // Every record of the target's work is led by its name and host, once per failure.
    auto pano = std::make_shared<Panorama>(settings.host, settings.username, settings.password,
                                           targetClientOptions(std::move(clientOptions), settings),
                                           settings.name);
    collector_ = newPanosCollector(std::move(pano), targetOptional(settings, optional));
    // Each scrape the collector serves bumps probes_; the counter is atomic so counts() can read
    // it while probes run.
    collector_->observeScrapes([this](const QueryReport&, const QueryReport&) { ++probes_; });
    // The collector is the registry's only one, so a probe answers with this target's samples
    // alone.
    registry_.MustRegister(collector_);
    handler_ = metrics::newHandler(registry_, std::move(handling));
}

// Adds the live counts to those carried from an earlier target of the same name; e.g. 7 carried
// probes plus 3 served here reports 10.
TargetCounts ProbeTarget::counts() const {
    return {carried_.probes + probes_.load(),
            {carried_.queryFailures[0] + collector_->queryFailures(Query::inventory),
             carried_.queryFailures[1] + collector_->queryFailures(Query::health)},
            carried_.keyRenewals + collector_->keyRenewals()};
}

boost::asio::awaitable<void> ProbeTarget::probe(const http::Request& request,
                                                http::ResponseWriter& response) const {
    return handler_(request, response);
}

ProbeTargets::ProbeTargets(const OptionalMetrics& defaults, https::ClientOptions clientOptions,
                           metrics::HandlerOptions handling)
    : defaults_(defaults),
      clientOptions_(std::move(clientOptions)),
      handling_(std::move(handling)),
      targets_(std::make_shared<const TargetMap>()) {}

// Reads a snapshot of the targets in service and never changes them, which is why it can be const
// and run while probes go on.
ProbeTargets::Prepared ProbeTargets::prepare(const std::vector<targets::Target>& list) const {
    const auto previous = current();
    auto next = std::make_shared<TargetMap>();
    TargetChanges changes;
    for (const targets::Target& settings : list) {
        const auto found = previous->find(settings.name);
        // The same shared ProbeTarget object goes into the new map, so probes that already hold it
        // and the new set share one object.
        if (found != previous->end() && found->second->settings() == settings) {
            found->second->collector().releaseCredentials();
            next->emplace(settings.name, found->second);
            ++changes.kept;
            continue;
        }
        // A replacement counts as changed when its name was served before, else as added.
        ++(found != previous->end() ? changes.changed : changes.added);
        // A changed target's counters go on: they count since start, whatever its settings.
        const TargetCounts carried =
            found != previous->end() ? found->second->counts() : TargetCounts{};
        next->emplace(settings.name, std::make_shared<const ProbeTarget>(
                                         settings, defaults_, clientOptions_, handling_, carried));
    }
    // Removed is derived, not counted: e.g. with 5 served, a list that keeps 2 and changes 1 gives
    // 5 - 2 - 1 = 2 removed.
    changes.removed = previous->size() - changes.kept - changes.changed;
    return Prepared{std::move(next), changes};
}

// The old map moves into the return value, so the old targets are destroyed by whoever drops it,
// after the lock is released.
std::shared_ptr<const ProbeTargets::TargetMap> ProbeTargets::install(
    std::shared_ptr<const TargetMap> targets) {
    std::lock_guard lock(mutex_);
    std::swap(targets_, targets);
    return targets;
}

// The returned old map is dropped at once, so targets no longer listed are released here unless
// probes still hold them.
TargetChanges ProbeTargets::serve(const std::vector<targets::Target>& list) {
    Prepared prepared = prepare(list);
    install(std::move(prepared.targets));
    return prepared.changes;
}

// std::less<> lets the string_view be looked up without building a string.
std::shared_ptr<const ProbeTarget> ProbeTargets::find(std::string_view name) const {
    const auto targets = current();
    const auto found = targets->find(name);
    return found == targets->end() ? nullptr : found->second;
}

// Only the pointer copy needs the lock; callers then read the map unlocked, because an installed
// map is const and never changed.
std::shared_ptr<const ProbeTargets::TargetMap> ProbeTargets::current() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::shared_ptr<metrics::Collector> newTargetCounters(std::shared_ptr<const ProbeTargets> targets) {
    return std::make_shared<TargetCounters>(std::move(targets));
}

// An entry whose optional_metrics is present, even if empty, never falls back to defaults; the
// groups are joined, e.g. {"a","b"} into "a,b,", for parseOptionalMetrics.
OptionalMetrics targetOptional(const targets::Target& settings, const OptionalMetrics& defaults) {
    if (!settings.optionalMetrics) return defaults;
    std::string list;
    for (const std::string& group : *settings.optionalMetrics) list += group + ",";
    // The groups were checked when the file was read.
    return parseOptionalMetrics(list).value();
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

// The checks run on each entry as the file is read: the host must be valid UTF-8 before the
// Panorama host check, and each group is parsed alone so that the first bad one is the error.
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
