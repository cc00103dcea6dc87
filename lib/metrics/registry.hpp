// The process-wide registry of collectors and the gathering of one scrape.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/result.hpp"
#include "metrics/model.hpp"

namespace metrics {

class Registry {
  public:
    // Checks the collector's descriptors and adds it, or says why it is refused.
    base::Result<void> Register(std::shared_ptr<Collector> collector);
    // Register, ending the process through a fatal record when refused.
    void MustRegister(std::shared_ptr<Collector> collector);

    // Runs every collector's Collect concurrently, then validates, groups and sorts the
    // samples. Families without samples are left out.
    boost::asio::awaitable<Gathered> Gather(ScrapeOptions options = {}) const;

  private:
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<Collector>> collectors_;
    // Descriptor bookkeeping for the rejection rules, in fingerprints of the texts. A
    // descriptor's identity is its name with its constant label values; its dimensions are
    // its help text and label names, kept by the fingerprint of the name.
    std::set<std::uint64_t> descIds_;
    std::map<std::uint64_t, std::uint64_t> dimensionsByName_;
    // Of each collector with descriptors, in order.
    std::vector<std::vector<std::uint64_t>> descIdsByCollector_;
};

// The process-wide registry, holding the process and runtime collectors from the start.
Registry& defaultRegistry();

}  // namespace metrics
