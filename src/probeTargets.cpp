/*
 * Serves probes of the targets file: each target gets its own Panorama, device collector and
 * registry, wrapped so that every probe adds to a TargetCounts that survives changes to the
 * settings. ProbeTargets keeps the targets as an immutable map behind a shared pointer. serve
 * replaces the map whole, while find and the TargetCounters collector read it as a snapshot.
 * TargetCounters turns every target's counts into families of its own, and loadTargetsFile reads
 * the file with the host and optional-metrics checks.
 */
#include "probeTargets.hpp"

#include <string>
#include <utility>

#include "collector.hpp"
#include "metrics/handler.hpp"
#include "metrics/validation.hpp"
#include "panorama.hpp"
#include "panoramaHost.hpp"

namespace {

// Query names in the index order of TargetCounts::queryFailures; a failure is counted only when a
// label value equals one of these.
constexpr std::array<const char*, 2> kQueries{"inventory", "health"};

// The device collector of one target as /metrics would register it, watched: every probe and
// every failed query is counted. The query's own record tells the failure.
class WatchedCollector : public metrics::Collector {
  public:
    // Finds the two descriptors once, by name, among those the inner collector describes; watch
    // then matches samples to them by descriptor pointer.
    WatchedCollector(std::shared_ptr<panosCollector> inner, std::shared_ptr<TargetCounts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {
        metrics::DescriptorSink descriptors;
        inner_->Describe(descriptors);
        for (const auto& desc : descriptors) {
            if (desc->name == "panos_exporter_query_success") querySuccess_ = desc;
            if (desc->name == "panos_exporter_key_renewals_total") keyRenewals_ = desc;
        }
    }

    void Describe(metrics::DescriptorSink& ch) const override { inner_->Describe(ch); }

    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override {
        // Marks where this probe's samples begin, so watch ignores any samples already in the
        // sink.
        const std::size_t first = ch.size();
        co_await inner_->Collect(ch);
        watch(ch, first);
    }

    // The probe's deadline goes on to the target's gather, and its shared device families
    // to the probe's.
    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch,
                                         const metrics::ScrapeOptions& options,
                                         metrics::SharedFamilySink& shared) override {
        const std::size_t first = ch.size();
        co_await inner_->Collect(ch, options, shared);
        watch(ch, first);
    }

  private:
    // Counts the probe and its failed queries from the samples it added to `ch` from `first`.
    void watch(const metrics::SampleSink& ch, std::size_t first) {
        // Counted on every collect, whether or not its queries succeeded.
        ++counts_->probes;
        // The query samples come last, after the devices.
        for (std::size_t i = ch.size(); i > first; --i) {
            // Uses i - 1 because i runs from ch.size() down to first + 1.
            const metrics::Sample& sample = ch[i - 1];
            if (sample.desc == keyRenewals_) {
                // The sample is already a since-start count of the target's collector, so its
                // value is stored, not added: a sample of 3 sets keyRenewals to 3.
                counts_->keyRenewals.store(static_cast<std::uint64_t>(sample.value));
            } else if (sample.desc == querySuccess_ && sample.value == 0) {
                // Label value 0 is the query, since QueryMetrics labels this family {query,
                // panorama_server}; only a value of 0 counts as a failure.
                countFailure((*sample.labelValues)[0]);
            }
        }
    }

    // A name not in kQueries is ignored; a matching name increments the atomic at the same index.
    void countFailure(std::string_view query) {
        for (std::size_t q = 0; q < kQueries.size(); ++q) {
            if (query == kQueries[q]) ++counts_->queryFailures[q];
        }
    }

    std::shared_ptr<panosCollector> inner_;
    std::shared_ptr<TargetCounts> counts_;
    metrics::DescPtr querySuccess_;
    metrics::DescPtr keyRenewals_;
};

https::ClientOptions targetClientOptions(https::ClientOptions options,
                                         const targets::Target& settings) {
    // The file's CA is the only trust of this target: another target's Panorama, or a
    // certificate from the system bundle, cannot stand in for it.
    if (!settings.caFile.empty()) {
        options.caFile = settings.caFile;
        options.caDirectory.clear();
    }
    // One Panorama's two queries and its key request need no more than one worker.
    options.workerThreads = 1;
    return options;
}

// Without a list of its own, the target takes the exporter-wide groups; otherwise its groups are
// joined with commas, so {"a","b"} gives "a,b,", and the result is parsed as one list.
OptionalMetrics targetOptional(const targets::Target& settings, const OptionalMetrics& defaults) {
    if (!settings.optionalMetrics) return defaults;
    std::string list;
    for (const std::string& group : *settings.optionalMetrics) list += group + ",";
    // The groups were checked when the file was read.
    return parseOptionalMetrics(list).value();
}

metrics::DescPtr newDesc(std::string name, std::string help, std::vector<std::string> labels) {
    return std::make_shared<const metrics::Desc>(
        metrics::Desc{std::move(name), std::move(help), std::move(labels), {}});
}

// The per-target counters of /metrics.
class TargetCounters : public metrics::Collector {
  public:
    // Keeps the ProbeTargets, not a snapshot, so every collect sees the targets of the latest
    // serve.
    explicit TargetCounters(std::shared_ptr<const ProbeTargets> targets)
        : targets_(std::move(targets)),
          probes_(newDesc("panos_exporter_target_probes_total",
                          "Probes of the target's Panorama answered since start.", {"target"})),
          failures_(newDesc("panos_exporter_target_query_failures_total",
                            "Queries of the target's Panorama that failed since start.",
                            {"query", "target"})),
          renewals_(newDesc("panos_exporter_target_key_renewals_total",
                            "API keys obtained since start because the target's Panorama "
                            "refused the key in use.",
                            {"target"})),
          refused_(newDesc("panos_exporter_credentials_refused",
                           "Whether the target's Panorama refused the exporter's credentials "
                           "(1), so that no key request is sent until the exporter is reloaded "
                           "or restarted, or not (0).",
                           {"panorama_server", "target"})) {}

    void Describe(metrics::DescriptorSink& ch) const override {
        for (const auto& desc : {probes_, failures_, renewals_, refused_}) ch.push_back(desc);
    }

    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override {
        constexpr auto counter = metrics::MetricType::Counter;
        const auto targets = targets_->current();
        // Each target yields five samples per collect: probes, renewals, one failure count for
        // each of the two queries, and the refused gauge.
        for (const auto& [name, target] : *targets) {
            const TargetCounts& counts = *target->counts();
            const auto labels = metrics::ownedLabelValues({name});
            ch.push_back({probes_, counter, labels, static_cast<double>(counts.probes.load())});
            ch.push_back(
                {renewals_, counter, labels, static_cast<double>(counts.keyRenewals.load())});
            for (std::size_t q = 0; q < kQueries.size(); ++q) {
                // Label values follow the descriptor's order: query first, then target.
                ch.push_back({failures_, counter, metrics::ownedLabelValues({kQueries[q], name}),
                              static_cast<double>(counts.queryFailures[q].load())});
            }
            // Unlike the counters, this gauge is read live from the target's collector, and is
            // labelled by the configured host and the target name.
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

// The caller supplies counts_, so a target rebuilt after a settings change keeps counting from
// where it was.
ProbeTarget::ProbeTarget(const targets::Target& settings, const OptionalMetrics& optional,
                         https::ClientOptions clientOptions, metrics::HandlerOptions handling,
                         std::shared_ptr<TargetCounts> counts)
    : settings_(settings), counts_(std::move(counts)) {
    // Every record of the target's work is led by its name and host.
    auto pano =
        std::make_shared<Panorama>(settings.host, settings.username, settings.password,
                                   targetClientOptions(std::move(clientOptions), settings),
                                   "Target " + settings.name + " (" + settings.host + "): ");
    collector_ = newPanosCollector(std::move(pano), targetOptional(settings, optional));
    // Only the watched wrapper is registered, so every probe served by the handler passes through
    // watch.
    registry_.MustRegister(std::make_shared<WatchedCollector>(collector_, counts_));
    handler_ = metrics::newHandler(registry_, std::move(handling));
}

boost::asio::awaitable<void> ProbeTarget::probe(const http::Request& request,
                                                http::ResponseWriter& response) const {
    return handler_(request, response);
}

// Starts with an empty map, so current and find work before the first serve.
ProbeTargets::ProbeTargets(const OptionalMetrics& defaults, https::ClientOptions clientOptions,
                           metrics::HandlerOptions handling)
    : defaults_(defaults),
      clientOptions_(std::move(clientOptions)),
      handling_(std::move(handling)),
      targets_(std::make_shared<const TargetMap>()) {}

TargetChanges ProbeTargets::serve(const std::vector<targets::Target>& list) {
    // Builds the whole next map from one snapshot without holding the lock, then swaps it in at
    // once; a probe that still holds the old snapshot keeps its targets alive until it ends.
    const auto previous = current();
    auto next = std::make_shared<TargetMap>();
    TargetChanges changes;
    for (const targets::Target& settings : list) {
        const auto found = previous->find(settings.name);
        // Equal settings keep the existing ProbeTarget, with its collector, key and counts, and
        // releaseCredentials is called on its collector.
        if (found != previous->end() && found->second->settings() == settings) {
            found->second->collector().releaseCredentials();
            next->emplace(settings.name, found->second);
            ++changes.kept;
            continue;
        }
        ++(found != previous->end() ? changes.changed : changes.added);
        // A changed target's counters go on: they count since start, whatever its settings.
        auto counts =
            found != previous->end() ? found->second->counts() : std::make_shared<TargetCounts>();
        next->emplace(settings.name,
                      std::make_shared<const ProbeTarget>(settings, defaults_, clientOptions_,
                                                          handling_, std::move(counts)));
    }
    // Previous targets that were neither kept nor rebuilt are the removed ones: with 4 before, 2
    // kept and 1 changed, 1 is removed.
    changes.removed = previous->size() - changes.kept - changes.changed;
    std::lock_guard lock(mutex_);
    targets_ = std::move(next);
    return changes;
}

// Looks the name up in a single snapshot; returns nullptr when the current targets have no such
// name.
std::shared_ptr<const ProbeTarget> ProbeTargets::find(std::string_view name) const {
    const auto targets = current();
    const auto found = targets->find(name);
    return found == targets->end() ? nullptr : found->second;
}

std::shared_ptr<const ProbeTargets::TargetMap> ProbeTargets::current() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

std::shared_ptr<metrics::Collector> newTargetCounters(std::shared_ptr<const ProbeTargets> targets) {
    return std::make_shared<TargetCounters>(std::move(targets));
}

base::Result<std::vector<targets::Target>> loadTargetsFile(const std::string& path) {
    // The host must be valid UTF-8 before its form is checked; each optional-metrics group is
    // parsed on its own, and the first that fails gives the error.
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
