#include "metrics/families.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/printable.hpp"
#include "metrics/validation.hpp"

namespace metrics {
namespace {

// Where the value of one label comes from: a constant label of the descriptor, or the
// sample's label value at `index`.
struct LabelSlot {
    std::string_view name;
    bool isConst = false;
    std::string_view constValue;
    std::size_t index = 0;

    bool operator==(const LabelSlot&) const = default;
};

// What a descriptor means for every sample that carries it, worked out once per gather
// instead of once per sample.
struct DescPlan {
    std::optional<std::string> invalid;  // why the descriptor itself fails
    std::size_t family = 0;
    bool helpMatchesFamily = true;
    std::vector<LabelSlot> labelOrder;  // all labels of the descriptor, by name
    // Descriptors whose labels have the same names, slots and constant values share a
    // shape: given the same label values they give the same label pairs.
    std::size_t shape = 0;
};

// Identifies the label pairs of a sample: its label values and the shape of its descriptor.
struct LabelSetKey {
    const LabelValueList* values;
    std::size_t shape;

    bool operator==(const LabelSetKey&) const = default;
};

struct LabelSetKeyHash {
    std::size_t operator()(const LabelSetKey& key) const {
        return std::hash<const void*>{}(key.values) ^ (key.shape * 0x9e3779b97f4a7c15U);
    }
};

// name{label="value",...} for error texts.
std::string seriesText(std::string_view name, std::span<const LabelPair> labels) {
    std::string out(name);
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ',';
        out += labels[i].name;
        out += '=';
        out += base::inQuotes(labels[i].value);
    }
    out += '}';
    return out;
}

bool metricLess(const Metric& a, const Metric& b) {
    const std::size_t common = std::min(a.labels.size(), b.labels.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
    }
    // Samples of one family normally carry the same label names; when a collector mixes
    // them, fewer labels first and then the names keep the order total and repeatable.
    if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
    for (std::size_t i = 0; i < common; ++i) {
        if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
    }
    return false;
}

bool sameLabels(const Metric& a, const Metric& b) {
    return std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                      [](const LabelPair& x, const LabelPair& y) {
                          return x.name == y.name && x.value == y.value;
                      });
}

class Assembler {
  public:
    explicit Assembler(Gathered& gathered) : gathered_(gathered) {}

    void run() {
        reserveFamilies();
        for (const auto& sink : gathered_.sinks) {
            for (const auto& sample : sink) accept(sample);
        }
        auto& families = gathered_.families;
        std::sort(families.begin(), families.end(),
                  [](const Family& a, const Family& b) { return a.name < b.name; });
        for (auto& family : families) {
            // Collectors that emit in label order save the sort. Stable, so that of two
            // samples with the same labels the one collected first stays.
            if (!std::is_sorted(family.metrics.begin(), family.metrics.end(), metricLess)) {
                std::stable_sort(family.metrics.begin(), family.metrics.end(), metricLess);
            }
            dropDuplicates(family);
        }
        std::erase_if(families, [](const Family& family) { return family.metrics.empty(); });
    }

  private:
    // Creates the families and sizes each for the samples that may join it, so that a
    // large scrape neither grows them step by step nor holds their spare capacity.
    void reserveFamilies() {
        std::vector<std::size_t> counts;
        for (const auto& sink : gathered_.sinks) {
            for (const auto& sample : sink) {
                if (!sample.desc) continue;
                const DescPlan& plan = planFor(*sample.desc, sample.type);
                if (plan.invalid) continue;
                if (counts.size() <= plan.family) counts.resize(plan.family + 1);
                ++counts[plan.family];
            }
        }
        for (std::size_t i = 0; i < counts.size(); ++i) {
            gathered_.families[i].metrics.reserve(counts[i]);
        }
    }

    void accept(const Sample& sample) {
        if (!sample.desc) return fail("a collected sample carries no descriptor");
        const Desc& desc = *sample.desc;
        const DescPlan& plan = planFor(desc, sample.type);
        if (plan.invalid) return fail(*plan.invalid);

        auto& families = gathered_.families;
        if (!plan.helpMatchesFamily) {
            return fail("collected metric " + base::inQuotes(desc.name) + " has help text " +
                        base::inQuotes(desc.help) + " but the family has " +
                        base::inQuotes(families[plan.family].help));
        }
        if (sample.type != families[plan.family].type) {
            return fail("collected metric " + base::inQuotes(desc.name) + " has type " +
                        typeName(sample.type) + " but the family has type " +
                        typeName(families[plan.family].type));
        }

        const std::size_t valueCount = sample.labelValues ? sample.labelValues->size() : 0;
        if (valueCount != desc.variableLabels.size()) {
            return fail("collected metric " + base::inQuotes(desc.name) + " has " +
                        std::to_string(valueCount) + " label values but " +
                        std::to_string(desc.variableLabels.size()) + " variable labels");
        }
        // Collectors share one set of label values among the samples of one device, and emit
        // them one after the other: such a set is checked once.
        if (sample.labelValues.get() != lastValidLabelValues_) {
            for (std::size_t i = 0; i < valueCount; ++i) {
                if (!isValidUtf8((*sample.labelValues)[i])) {
                    return fail("label " + base::inQuotes(desc.variableLabels[i]) +
                                " of collected metric " + base::inQuotes(desc.name) +
                                " has a value that is not valid UTF-8");
                }
            }
            lastValidLabelValues_ = sample.labelValues.get();
        }

        families[plan.family].metrics.push_back(Metric{labelsFor(sample, plan), sample.value});
    }

    // The sample's label pairs, built once for all samples that share its label values and
    // the shape of its descriptor.
    std::span<const LabelPair> labelsFor(const Sample& sample, const DescPlan& plan) {
        if (plan.labelOrder.empty()) return {};
        const auto [it, inserted] =
            labelSets_.try_emplace(LabelSetKey{sample.labelValues.get(), plan.shape});
        if (inserted) {
            LabelSet& pairs =
                gathered_.labelSets.emplace_back(LabelSet::allocator_type(scrapeMemory()));
            pairs.reserve(plan.labelOrder.size());
            for (const auto& slot : plan.labelOrder) {
                pairs.push_back(LabelPair{
                    slot.name, slot.isConst ? slot.constValue : (*sample.labelValues)[slot.index]});
            }
            it->second = pairs;
        }
        return it->second;
    }

    // Samples with the same name and label pairs are neighbours once sorted, which makes
    // the check one comparison per sample, with no hash table over the whole scrape.
    void dropDuplicates(Family& family) {
        auto& metrics = family.metrics;
        const auto duplicate = [&](const Metric& kept, const Metric& later) {
            if (!sameLabels(kept, later)) return false;
            fail("collected metric " + seriesText(family.name, later.labels) +
                 " was collected before with the same label values");
            return true;
        };
        metrics.erase(std::unique(metrics.begin(), metrics.end(), duplicate), metrics.end());
    }

    const DescPlan& planFor(const Desc& desc, MetricType type) {
        const auto [it, inserted] = plans_.try_emplace(&desc);
        if (inserted) it->second = makePlan(desc, type);
        return it->second;
    }

    DescPlan makePlan(const Desc& desc, MetricType type) {
        DescPlan plan;
        if (const auto valid = validateDesc(desc); !valid) {
            plan.invalid =
                "collected metric " + base::inQuotes(desc.name) + ": " + valid.error().text;
            return plan;
        }
        auto& families = gathered_.families;
        const auto [it, inserted] = familyByName_.try_emplace(desc.name, families.size());
        if (inserted) {
            families.push_back(
                Family{desc.name, desc.help, type, decltype(Family::metrics)(scrapeMemory())});
        }
        plan.family = it->second;
        plan.helpMatchesFamily = families[plan.family].help == desc.help;

        for (std::size_t i = 0; i < desc.constLabels.size(); ++i) {
            plan.labelOrder.push_back(
                LabelSlot{desc.constLabels[i].first, true, desc.constLabels[i].second, 0});
        }
        for (std::size_t i = 0; i < desc.variableLabels.size(); ++i) {
            plan.labelOrder.push_back(LabelSlot{desc.variableLabels[i], false, {}, i});
        }
        std::sort(plan.labelOrder.begin(), plan.labelOrder.end(),
                  [](const LabelSlot& a, const LabelSlot& b) { return a.name < b.name; });
        plan.shape = shapeOf(plan.labelOrder);
        return plan;
    }

    // Descriptors are few, so a linear search over the shapes seen is enough.
    std::size_t shapeOf(const std::vector<LabelSlot>& labelOrder) {
        const auto found = std::find(shapes_.begin(), shapes_.end(), labelOrder);
        if (found != shapes_.end()) return static_cast<std::size_t>(found - shapes_.begin());
        shapes_.push_back(labelOrder);
        return shapes_.size() - 1;
    }

    void fail(std::string text) { gathered_.errors.push_back(std::move(text)); }

    // The arena of the scrape's label sets and families.
    base::ArenaAllocator<std::byte> scrapeMemory() const {
        return gathered_.labelSets.get_allocator();
    }

    Gathered& gathered_;
    std::unordered_map<const Desc*, DescPlan> plans_;
    std::unordered_map<std::string_view, std::size_t> familyByName_;
    const LabelValueList* lastValidLabelValues_ = nullptr;
    std::vector<std::vector<LabelSlot>> shapes_;
    std::unordered_map<LabelSetKey, std::span<const LabelPair>, LabelSetKeyHash> labelSets_;
};

}  // namespace

void assembleFamilies(Gathered& gathered) {
    Assembler(gathered).run();
}

SharedFamilies assembleShared(SampleSink samples) {
    // Assembled in place: the families point into the block's own label sets.
    auto block = std::make_shared<Gathered>();
    block->sinks.push_back(std::move(samples));
    assembleFamilies(*block);
    return block;
}

std::vector<const Family*> familiesByName(const Gathered& gathered) {
    std::vector<const Family*> families;
    for (const Family& family : gathered.families) families.push_back(&family);
    for (const SharedFamilies& block : gathered.shared) {
        for (const Family& family : block->families) families.push_back(&family);
    }
    std::stable_sort(families.begin(), families.end(),
                     [](const Family* a, const Family* b) { return a->name < b->name; });
    return families;
}

}  // namespace metrics
