// The data model shared by collectors, the registry and the encoders.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/arena_allocator.hpp"

namespace metrics {

enum class MetricType { Counter, Gauge, Untyped };

// The type as the text exposition and error texts name it.
inline const char* typeName(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        case MetricType::Untyped:
            return "untyped";
    }
    std::abort();  // a value outside the enumeration: every enumerator returns above
}

// A family as a collector announces it: name, help text and label names.
struct Desc {
    std::string name;
    std::string help;
    std::vector<std::string> variableLabels;
    std::vector<std::pair<std::string, std::string>> constLabels;
};
using DescPtr = std::shared_ptr<const Desc>;

inline DescPtr newDesc(std::string name, std::string help,
                       std::vector<std::string> variableLabels = {},
                       std::vector<std::pair<std::string, std::string>> constLabels = {}) {
    return std::make_shared<const Desc>(
        Desc{std::move(name), std::move(help), std::move(variableLabels), std::move(constLabels)});
}

// Label values in the order of the descriptor's variableLabels. Shared, because every
// family of one device carries the same values. They view texts that must live as long as
// the list: the owner of the list keeps them (see ownedLabelValues), so that a text that
// many lists carry is kept once and shared rather than copied into each, and a collector
// that emits many can keep both texts and lists in its sink's arena
// (SampleSink::get_allocator()).
using LabelValueList = std::pmr::vector<std::string_view>;
using LabelValues = std::shared_ptr<const LabelValueList>;

// Label values that keep their own copies of `texts`, for collectors that emit few.
inline LabelValues ownedLabelValues(std::vector<std::string> texts) {
    struct Owned {
        std::vector<std::string> texts;
        LabelValueList values;
    };
    auto owned = std::make_shared<Owned>();
    owned->texts = std::move(texts);
    owned->values.assign(owned->texts.begin(), owned->texts.end());
    return LabelValues(owned, &owned->values);
}

// One sample as a collector emits it; never carries a timestamp.
struct Sample {
    DescPtr desc;
    MetricType type = MetricType::Untyped;
    LabelValues labelValues;  // may be null when the descriptor has no variable labels
    double value = 0;
};

using DescriptorSink = std::vector<DescPtr>;
// What one collector emits in one scrape. A scrape's bulk data lives in arenas that go back
// whole when the scrape is done (base/arena_allocator.hpp), rather than staying behind in
// the heap of whichever thread served it; each sink has an arena of its own, as
// collectors fill their sinks at the same time.
using SampleSink = std::vector<Sample, base::ArenaAllocator<Sample>>;

// What a scrape asks of every collector beyond its samples.
struct ScrapeOptions {
    using Clock = std::chrono::steady_clock;
    // When the scraper stops waiting for the answer (it said so in the request); a collector
    // that waits on slow work answers with what it has by then.
    Clock::time_point deadline = Clock::time_point::max();
};

struct Gathered;
// Families assembled once (assembleShared) and read, unchanged, by every scrape served from
// them: scrapes that share a gather need not each hold the same samples.
using SharedFamilies = std::shared_ptr<const Gathered>;
// Where a collector puts the shared families of one scrape. Their names appear in no other
// collector's samples.
using SharedFamilySink = std::vector<SharedFamilies>;

// Something the registry asks for descriptors once and for samples on every scrape.
class Collector {
  public:
    virtual ~Collector() = default;
    virtual void Describe(DescriptorSink& ch) const = 0;
    // May await network work; runs concurrently with other collectors and other scrapes.
    virtual boost::asio::awaitable<void> Collect(SampleSink& ch) = 0;
    // Collect for a scrape with options, into samples or shared families; collectors that
    // do not wait on anything slow ignore the options and emit samples.
    virtual boost::asio::awaitable<void> Collect(SampleSink& ch, const ScrapeOptions& /*options*/,
                                                 SharedFamilySink& /*shared*/) {
        return Collect(ch);
    }
};

// One label pair of a gathered sample.
struct LabelPair {
    std::string_view name;
    std::string_view value;
};

// The label pairs of a sample, sorted by name (views into the Desc and the Sample).
using LabelSet = std::vector<LabelPair, base::ArenaAllocator<LabelPair>>;

// A validated sample. Its labels view a set that the metrics carrying the same pairs share
// (all families of one device do), so a large scrape holds one set per device rather than
// one per sample.
struct Metric {
    std::span<const LabelPair> labels;
    double value = 0;
};

// A validated family ready to encode: samples sorted by their label values.
struct Family {
    std::string_view name;
    std::string_view help;
    MetricType type = MetricType::Untyped;
    std::vector<Metric, base::ArenaAllocator<Metric>> metrics;
};

// The result of one gather: the families in name order (views stay valid while `sinks`
// and `labelSets` live), or the errors that make the scrape fail.
struct Gathered {
    // What each collector emitted, in the order the collectors were registered. Kept as
    // the collectors filled them: joining them would hold a large scrape's samples twice.
    std::vector<SampleSink> sinks;
    // What the metrics' labels view; adding one moves none. The label sets and the
    // families' metrics share this deque's arena.
    std::deque<LabelSet, base::ArenaAllocator<LabelSet>> labelSets;
    std::vector<Family> families;
    // Families assembled once for several scrapes, each block ordered as `families` is; the
    // answer encodes them merged with `families` by name.
    std::vector<SharedFamilies> shared;
    std::vector<std::string> errors;
};

}  // namespace metrics
