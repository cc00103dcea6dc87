// The Panoramas that /probe serves, one per entry of the targets file. Each has its own
// HTTPS client (with its own trusted roots when the file names some), its own API key
// (obtained at its first probe, renewed as for a single Panorama), its own device collector
// and a registry of its own, so that a target that fails (refused credentials, a slow or
// unreachable Panorama) fails only its own probes. Nothing is contacted at start.
//
// The exporter's own view of every target goes to /metrics: probes, failed queries and key
// renewals, labelled by target name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
    // limit that every endpoint of the process shares, of which the target takes at most half
    // (rounded up), so that a slow or flooded target leaves places to the others.
    ProbeTarget(const targets::Target& settings, const OptionalMetrics& optional,
                https::ClientOptions clientOptions, metrics::HandlerOptions handling);
    ProbeTarget(const ProbeTarget&) = delete;
    ProbeTarget& operator=(const ProbeTarget&) = delete;

    const std::string& name() const { return name_; }
    // Each read where it is counted, as it happens: the probes when the collector serves one,
    // the failed queries and the key renewals by the collector itself. None ever goes back.
    TargetCounts counts() const;

    // Answers a probe of this target as /metrics answers a scrape: same formats,
    // negotiation and compression, over this target's registry.
    boost::asio::awaitable<void> probe(const http::Request& request,
                                       http::ResponseWriter& response) const;

  private:
    std::string name_;
    std::atomic<std::uint64_t> probes_{0};
    std::shared_ptr<panosCollector> collector_;
    metrics::Registry registry_;
    http::Handler handler_;
};

class ProbeTargets {
  public:
    // One target per entry; the settings have been checked already.
    ProbeTargets(const std::vector<targets::Target>& list, const OptionalMetrics& defaults,
                 const https::ClientOptions& clientOptions,
                 const metrics::HandlerOptions& handling);

    // The target of that name, or null: a probe only ever reaches a host of the file.
    const ProbeTarget* find(std::string_view name) const;

    // The per-target counters, for the exporter's own registry.
    std::shared_ptr<metrics::Collector> counters() const;

  private:
    std::map<std::string, std::unique_ptr<ProbeTarget>, std::less<>> targets_;
};

// The HTTPS client options of one target: those of the environment (`options`), with the
// entry's ca_file in place of the environment's trust when it names one.
https::ClientOptions targetClientOptions(https::ClientOptions options,
                                         const targets::Target& settings);

// The settings of the targets file at `path` with the host and optional-group checks of
// the single-Panorama settings, or the error that names the file, the target and the
// problem.
base::Result<std::vector<targets::Target>> loadTargetsFile(const std::string& path);
