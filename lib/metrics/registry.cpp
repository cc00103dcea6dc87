#include "metrics/registry.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/printable.hpp"
#include "log/log.hpp"
#include "metrics/families.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/runtime_collector.hpp"
#include "metrics/validation.hpp"

namespace metrics {
namespace {

// Appends a length-prefixed field, so that no text can run into its neighbour.
void appendField(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

std::vector<std::pair<std::string, std::string>> constLabelsByName(const Desc& desc) {
    auto labels = desc.constLabels;
    std::sort(labels.begin(), labels.end());
    return labels;
}

// What the registry keeps of a text: 64 bits of it. A registry with thousands of collectors
// (one per target) would otherwise hold every help text again; two texts alike in all 64 bits
// are as unlikely as the same name by accident.
std::uint64_t fingerprint(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// The name with the constant label values, taken in the order of their label names.
std::uint64_t descId(const Desc& desc) {
    std::string id;
    appendField(id, desc.name);
    for (const auto& [name, value] : constLabelsByName(desc)) appendField(id, value);
    return fingerprint(id);
}

// The help text and the label names, constant and variable ones kept apart; the order in
// which a descriptor lists its labels does not matter.
std::uint64_t dimensions(const Desc& desc) {
    std::string dims;
    appendField(dims, desc.help);
    dims += 'c';
    for (const auto& [name, value] : constLabelsByName(desc)) appendField(dims, name);
    auto variable = desc.variableLabels;
    std::sort(variable.begin(), variable.end());
    dims += 'v';
    for (const auto& name : variable) appendField(dims, name);
    return fingerprint(dims);
}

std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("a collector failed: ") + e.what();
    } catch (...) {
        return "a collector failed with an exception of unknown type";
    }
}

// Adds a block of shared families to a scrape, with its errors. A family that the scrape
// has already, from its samples or an earlier block, would be exposed twice: an error.
void addShared(Gathered& gathered, SharedFamilies block) {
    if (!block) return;
    gathered.errors.insert(gathered.errors.end(), block->errors.begin(), block->errors.end());
    const auto present = [&](std::string_view name) {
        const auto byName = [](const Family& family, std::string_view n) {
            return family.name < n;
        };
        const auto own =
            std::lower_bound(gathered.families.begin(), gathered.families.end(), name, byName);
        if (own != gathered.families.end() && own->name == name) return true;
        return std::any_of(gathered.shared.begin(), gathered.shared.end(), [&](const auto& other) {
            const auto it =
                std::lower_bound(other->families.begin(), other->families.end(), name, byName);
            return it != other->families.end() && it->name == name;
        });
    };
    for (const Family& family : block->families) {
        if (present(family.name)) {
            gathered.errors.push_back("shared family " + base::inQuotes(family.name) +
                                      " was collected elsewhere too");
        }
    }
    gathered.shared.push_back(std::move(block));
}

}  // namespace

base::Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
    DescriptorSink descs;
    collector->Describe(descs);

    // Everything that depends on this collector alone is checked before taking the lock.
    std::set<std::uint64_t> ids;
    // By the name's fingerprint: the dimensions and the name itself, for the error text.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string_view>> ownDimensions;
    for (const auto& desc : descs) {
        if (!desc) return base::Error{"the collector announced an empty descriptor"};
        if (auto valid = validateDesc(*desc); !valid) return valid;
        ids.insert(descId(*desc));
        const std::uint64_t dims = dimensions(*desc);
        const auto [it, inserted] =
            ownDimensions.try_emplace(fingerprint(desc->name), dims, desc->name);
        if (!inserted && it->second.first != dims) {
            return base::Error{"the collector's descriptors named " + base::inQuotes(desc->name) +
                               " differ in label names or help text"};
        }
    }

    std::unique_lock lock(mutex_);
    for (const auto& [nameId, own] : ownDimensions) {
        const auto registered = dimensionsByName_.find(nameId);
        if (registered != dimensionsByName_.end() && registered->second != own.first) {
            return base::Error{"descriptor " + base::inQuotes(own.second) +
                               " differs in label names or help text from the one registered "
                               "already under this name"};
        }
    }
    // A collector without descriptors cannot clash with anything at registration; its
    // samples are checked at every gather like all others.
    if (ids.empty()) {
        if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
            return base::Error{"this collector is registered already"};
        }
        collectors_.push_back(std::move(collector));
        return {};
    }
    std::vector<std::uint64_t> idList(ids.begin(), ids.end());  // in order, as the set has them
    if (std::find(descIdsByCollector_.begin(), descIdsByCollector_.end(), idList) !=
        descIdsByCollector_.end()) {
        return base::Error{"a collector with the same descriptors is registered already"};
    }
    for (const auto& desc : descs) {
        if (descIds_.contains(descId(*desc))) {
            return base::Error{"descriptor " + base::inQuotes(desc->name) +
                               " with the same constant label values is registered already"};
        }
    }

    descIds_.insert(ids.begin(), ids.end());
    for (const auto& [nameId, own] : ownDimensions)
        dimensionsByName_.try_emplace(nameId, own.first);
    descIdsByCollector_.push_back(std::move(idList));
    collectors_.push_back(std::move(collector));
    return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
    if (const auto registered = Register(std::move(collector)); !registered) {
        console::fatal("cannot register metrics collector: ", registered.error());
    }
}

boost::asio::awaitable<Gathered> Registry::Gather(ScrapeOptions options) const {
    std::vector<std::shared_ptr<Collector>> collectors;
    {
        std::shared_lock lock(mutex_);
        collectors = collectors_;
    }

    Gathered gathered;
    auto& sinks = gathered.sinks;
    sinks.resize(collectors.size());
    std::vector<SharedFamilySink> shared(collectors.size());
    // An empty parallel group would never complete.
    if (!collectors.empty()) {
        const auto executor = co_await boost::asio::this_coro::executor;
        using CollectOp = decltype(boost::asio::co_spawn(
            executor, collectors.front()->Collect(sinks.front(), options, shared.front()),
            boost::asio::deferred));
        std::vector<CollectOp> ops;
        ops.reserve(collectors.size());
        for (std::size_t i = 0; i < collectors.size(); ++i) {
            ops.push_back(boost::asio::co_spawn(
                executor, collectors[i]->Collect(sinks[i], options, shared[i]),
                boost::asio::deferred));
        }
        const auto [order, failures] =
            co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        for (const auto& failure : failures) {
            if (failure) gathered.errors.push_back(failureText(failure));
        }
    }

    assembleFamilies(gathered);
    for (SharedFamilySink& blocks : shared) {
        for (SharedFamilies& block : blocks) addShared(gathered, std::move(block));
    }
    co_return gathered;
}

namespace {

Registry& makeDefaultRegistry() {
    static Registry registry;
    registry.MustRegister(std::make_shared<ProcessCollector>());
    registry.MustRegister(std::make_shared<RuntimeCollector>());
    return registry;
}

}  // namespace

Registry& defaultRegistry() {
    static Registry& registry = makeDefaultRegistry();
    return registry;
}

}  // namespace metrics
