// The Panoramas that /probe serves, one per entry of the targets file. Each has its own
// HTTPS client (with its own trusted roots when the file names some), its own API key
// (obtained at its first probe, renewed as for a single Panorama), its own device collector
// and a registry of its own, so that a target that fails (refused credentials, a slow or
// unreachable Panorama) fails only its own probes. Nothing is contacted at start.
//
// The targets in service are one whole set, replaced at once by a reload; a probe keeps the
// target it found to its end.
//
// The exporter's own view of every target goes to /metrics: probes, failed queries, key
// renewals and refused credentials, labelled by target name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collect/optionalMetrics.hpp"
#include "http/handler.hpp"
#include "https/client.hpp"
#include "metrics/handler.hpp"
#include "metrics/model.hpp"
#include "metrics/registry.hpp"
#include "targets/targets.hpp"

class panosCollector;

// What /metrics shows of one target, since start.
struct TargetCounts {
    std::uint64_t probes = 0;
    std::array<std::uint64_t, 2> queryFailures{};  // inventory, health
    std::uint64_t keyRenewals = 0;
};

class ProbeTarget {
  public:
    // `optional` holds for a target whose entry names no optional groups; `clientOptions`
    // are those of the environment, before the entry's ca_file; `handling` carries the scrape
    // limit that every endpoint of the process shares, whose places are kept fairly among
    // them, so that a slow or flooded target leaves places to the others. The counts
    // go on from `carried`, those of an earlier target of the same name.
    ProbeTarget(const targets::Target& settings, const OptionalMetrics& optional,
                https::ClientOptions clientOptions, metrics::HandlerOptions handling,
                TargetCounts carried = {});
    ProbeTarget(const ProbeTarget&) = delete;
    ProbeTarget& operator=(const ProbeTarget&) = delete;

    const std::string& name() const { return settings_.name; }
    const targets::Target& settings() const { return settings_; }
    panosCollector& collector() const { return *collector_; }
    // Each read where it is counted, as it happens: the probes when the collector serves one,
    // the failed queries and the key renewals by the collector itself. None ever goes back.
    TargetCounts counts() const;

    // Answers a probe of this target as /metrics answers a scrape: same formats,
    // negotiation and compression, over this target's registry.
    boost::asio::awaitable<void> probe(const http::Request& request,
                                       http::ResponseWriter& response) const;

  private:
    const targets::Target settings_;
    const TargetCounts carried_;
    std::atomic<std::uint64_t> probes_{0};
    std::shared_ptr<panosCollector> collector_;
    metrics::Registry registry_;
    http::Handler handler_;
};

// What serving a new list of targets changed.
struct TargetChanges {
    std::size_t added = 0;
    std::size_t changed = 0;
    std::size_t removed = 0;
    std::size_t kept = 0;
};

class ProbeTargets {
  public:
    using TargetMap = std::map<std::string, std::shared_ptr<const ProbeTarget>, std::less<>>;

    // Serves no target until serve() is called.
    ProbeTargets(const OptionalMetrics& defaults, https::ClientOptions clientOptions,
                 metrics::HandlerOptions handling);

    // The targets of `list` (checked already), built whole to replace those served so far:
    // a target whose settings are all unchanged is kept, with its key, connections and any
    // gather in flight, and a hold of its key requests ends (the operator has reloaded); a
    // new or changed one starts afresh. Nothing is in service before install().
    struct Prepared {
        std::shared_ptr<const TargetMap> targets;
        TargetChanges changes;
    };
    Prepared prepare(const std::vector<targets::Target>& list) const;

    // Serves `targets` from now on, in place of those served so far, which it returns for
    // the caller to let go. A target no longer listed is unknown to the next probe; probes
    // that found it finish.
    std::shared_ptr<const TargetMap> install(std::shared_ptr<const TargetMap> targets);

    // prepare() and install() at once.
    TargetChanges serve(const std::vector<targets::Target>& list);

    // The target of that name, or null: a probe only ever reaches a host of the file.
    std::shared_ptr<const ProbeTarget> find(std::string_view name) const;

    // The targets in service.
    std::shared_ptr<const TargetMap> current() const;

  private:
    const OptionalMetrics defaults_;
    const https::ClientOptions clientOptions_;
    const metrics::HandlerOptions handling_;
    mutable std::mutex mutex_;
    std::shared_ptr<const TargetMap> targets_;
};

// The per-target counters of /metrics, of the targets in service at each scrape.
std::shared_ptr<metrics::Collector> newTargetCounters(std::shared_ptr<const ProbeTargets> targets);

// The optional metric groups of one target: its own optional_metrics when the entry has them,
// else those of the environment (`defaults`).
OptionalMetrics targetOptional(const targets::Target& settings, const OptionalMetrics& defaults);

// The HTTPS client options of one target: those of the environment (`options`), with the
// entry's ca_file in place of the environment's trust when it names one.
https::ClientOptions targetClientOptions(https::ClientOptions options,
                                         const targets::Target& settings);

// The settings of the targets file at `path` with the host and optional-group checks of
// the single-Panorama settings, or the error that names the file, the target and the
// problem.
base::Result<std::vector<targets::Target>> loadTargetsFile(const std::string& path);
