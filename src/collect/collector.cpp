#include "collect/collector.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <forward_list>
#include <initializer_list>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "metrics/families.hpp"

namespace {

// The devices in the order in which the exposition lists their samples: by the label values
// taken in the order of the label names (hostname, model, panorama_server, serial,
// sw_version; the server is the same for all). The registry then finds every family that
// carries only these labels sorted already, which saves sorting them for the whole fleet.
std::vector<const InventoryMap::value_type*> inExpositionOrder(const InventoryMap& inventory) {
    std::vector<const InventoryMap::value_type*> devices;
    devices.reserve(inventory.size());
    for (const auto& entry : inventory) devices.push_back(&entry);
    const auto labelOrder = [](const InventoryMap::value_type* entry) {
        const Summary& device = entry->second;
        return std::tie(device.Hostname, device.Model, entry->first, device.Versions.Sw);
    };
    std::sort(devices.begin(), devices.end(),
              [&](const auto* a, const auto* b) { return labelOrder(a) < labelOrder(b); });
    return devices;
}

// The label values of one device's families, in the scrape's arena: the texts that the
// samples' lists view, and the lists. Both go into an arena of the device's own whose blocks
// never move, however many texts and lists the families add, so no view can dangle. Every
// list keeps the whole object alive. A text all devices share (the Panorama host) is viewed
// where its owner, `shared`, keeps it, instead of being copied for each device.
class DeviceLabels {
  public:
    DeviceLabels(std::pmr::memory_resource* memory, std::shared_ptr<const void> shared)
        : shared_(std::move(shared)), arena_(kFirstBlockBytes, memory), lists_(&arena_) {}

    // A view of a copy of `text`.
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        auto* copy = static_cast<char*>(arena_.allocate(text.size(), alignof(char)));
        std::copy(text.begin(), text.end(), copy);
        return {copy, text.size()};
    }

    // A list of `common`, then a copy of each of `own`, that keeps `self` (this object) alive.
    metrics::LabelValues list(const std::shared_ptr<DeviceLabels>& self,
                              std::span<const std::string_view> common,
                              std::initializer_list<std::string_view> own) {
        metrics::LabelValueList& values = lists_.emplace_front();
        values.reserve(common.size() + own.size());
        values.assign(common.begin(), common.end());
        for (const std::string_view text : own) values.push_back(keep(text));
        return metrics::LabelValues(self, &values);
    }

  private:
    // Enough for a device's texts and lists with the default families, in one block.
    static constexpr std::size_t kFirstBlockBytes = 1024;

    std::shared_ptr<const void> shared_;
    std::pmr::monotonic_buffer_resource arena_;
    std::pmr::forward_list<metrics::LabelValueList> lists_;  // nodes never move
};

// Adds one device's samples of a family to the sink, with the device's label lists.
class DeviceSamples final : public FamilySamples {
  public:
    DeviceSamples(metrics::SampleSink& sink, const std::shared_ptr<DeviceLabels>& labels,
                  std::span<const std::string_view> common)
        : sink_(sink), labels_(labels), common_(common) {}

    // The family that the next samples belong to.
    void startFamily(const DeviceFamily& family, const metrics::DescPtr& desc) {
        family_ = &family;
        desc_ = &desc;
    }

    void add(double value, std::initializer_list<std::string_view> ownLabels) override {
        // A family's own labels are one per name of its row, or the list would not match the
        // descriptor: a broken row, which ends the process at its first sample rather than
        // fail scrapes with samples the registry refuses.
        if (ownLabels.size() != family_->ownLabels.size()) {
            std::fprintf(stderr, "device family %s: %zu label values for %zu labels of its own\n",
                         family_->name.c_str(), ownLabels.size(), family_->ownLabels.size());
            std::abort();
        }
        if (ownLabels.size() == 0) {
            // The families without labels of their own share one list.
            if (!deviceOnly_) deviceOnly_ = labels_->list(labels_, common_, {});
            sink_.push_back({*desc_, family_->type, deviceOnly_, value});
        } else {
            sink_.push_back(
                {*desc_, family_->type, labels_->list(labels_, common_, ownLabels), value});
        }
    }

  private:
    metrics::SampleSink& sink_;
    const std::shared_ptr<DeviceLabels>& labels_;
    std::span<const std::string_view> common_;
    metrics::LabelValues deviceOnly_;
    const DeviceFamily* family_ = nullptr;
    const metrics::DescPtr* desc_ = nullptr;
};

using ExportedFamilies = std::vector<std::pair<const DeviceFamily*, metrics::DescPtr>>;

// The exported rows of `families` with their descriptors, made once for all the collectors
// alive that export the same ones: with a collector per target, thousands would otherwise
// hold the same help texts. While a collector holds them its table lives, so no other table
// can take its address.
std::shared_ptr<const ExportedFamilies> exportedFamilies(std::span<const DeviceFamily> families,
                                                         const OptionalMetrics& optional) {
    struct Made {
        const DeviceFamily* table;
        std::size_t rows;
        OptionalMetrics optional;
        std::weak_ptr<const ExportedFamilies> exported;
    };
    static std::mutex mutex;
    static std::vector<Made> made;
    std::lock_guard lock(mutex);
    std::erase_if(made, [](const Made& entry) { return entry.exported.expired(); });
    for (const Made& entry : made) {
        if (entry.table == families.data() && entry.rows == families.size() &&
            entry.optional == optional) {
            if (auto exported = entry.exported.lock()) return exported;
        }
    }
    auto exported = std::make_shared<ExportedFamilies>();
    for (const DeviceFamily& family : families) {
        if (family.group != nullptr && !(optional.*family.group)) continue;
        std::vector<std::string> labels(variableLabels.begin(), variableLabels.end());
        labels.insert(labels.end(), family.ownLabels.begin(), family.ownLabels.end());
        exported->emplace_back(&family, metrics::newDesc(family.name, family.help, labels));
    }
    made.push_back({families.data(), families.size(), optional, exported});
    return exported;
}

}  // namespace

panosCollector::panosCollector(std::shared_ptr<PanoramaSession> session, OptionalMetrics optional,
                               std::span<const DeviceFamily> families)
    : session_(std::move(session)),
      queryMetrics_(session_->host()),
      families_(exportedFamilies(families, optional)) {}

void panosCollector::Describe(metrics::DescriptorSink& ch) const {
    for (const auto& [family, desc] : *families_) ch.push_back(desc);
    queryMetrics_.Describe(ch);
}

boost::asio::awaitable<void> panosCollector::Collect(metrics::SampleSink& ch) {
    co_await collect(ch, metrics::ScrapeOptions::Clock::time_point::max(), nullptr);
}

boost::asio::awaitable<void> panosCollector::Collect(metrics::SampleSink& ch,
                                                     const metrics::ScrapeOptions& options,
                                                     metrics::SharedFamilySink& shared) {
    co_await collect(ch, options.deadline, &shared);
}

boost::asio::awaitable<metrics::SharedFamilies> panosCollector::sharedDevices(GatherView& view) {
    const std::shared_ptr<SharedDevices> devices = view.devices;
    if (!view.assemblesDevices) {
        metrics::SharedFamilies families = co_await devices->wait();
        co_return families;
    }
    metrics::SharedFamilies families;
    try {
        metrics::SampleSink samples;
        emitSamples(view.outcome<Query::inventory>()->map, view.outcome<Query::health>()->map,
                    samples);
        // The decoded answers are not needed any more: let them go (unless other scrapes hold
        // them) before assembling, so that the answers and the families are never held at once.
        view = {};
        families = metrics::assembleShared(std::move(samples));
    } catch (...) {
        // The scrapes waiting on these families assemble their own samples instead.
        devices->set(nullptr);
        throw;
    }
    devices->set(families);
    co_return families;
}

boost::asio::awaitable<void> panosCollector::collect(
    metrics::SampleSink& ch, metrics::ScrapeOptions::Clock::time_point deadline,
    metrics::SharedFamilySink* shared) {
    GatherView view = co_await session_->serve(deadline, shared != nullptr);
    // A query that had not ended by the deadline failed for this scrape after the time it had.
    const auto reportOf = [&](const auto& outcome) {
        return outcome ? QueryReport{outcome->succeeded, outcome->seconds}
                       : QueryReport{false, view.seconds};
    };
    const QueryReports reports = std::apply(
        [&](const auto&... outcome) { return QueryReports{reportOf(outcome)...}; }, view.outcomes);
    metrics::SharedFamilies devices;
    if (shared && view.devices) {
        auto assembling = sharedDevices(view);
        devices = co_await std::move(assembling);
    }
    if (devices) {
        shared->push_back(std::move(devices));
    } else {
        static const std::optional<InventoryMap> noInventory;
        static const std::optional<HealthMap> noHealth;
        const auto& inventory = view.outcome<Query::inventory>();
        const auto& health = view.outcome<Query::health>();
        emitSamples(inventory ? inventory->map : noInventory, health ? health->map : noHealth, ch);
    }
    queryMetrics_.report(reports, session_->keyCounts(), session_->counters(), ch);
    if (observer_) observer_(reports);
}

void panosCollector::emitSamples(const std::optional<InventoryMap>& summaryList,
                                 const std::optional<HealthMap>& healthList,
                                 metrics::SampleSink& ch) const {
    if (!summaryList) return;
    static const Health noFigures;
    // Mostly one sample per family and device; a family with several grows the sink.
    ch.reserve(ch.size() + summaryList->size() * families_->size());
    // The label texts and lists go with the samples, into the sink's arena.
    const auto memory = ch.get_allocator();
    const std::string_view host = session_->host();
    for (const auto* entry : inExpositionOrder(*summaryList)) {
        const auto& [serial, device] = *entry;
        auto labels = std::allocate_shared<DeviceLabels>(memory, memory.resource(), session_);
        const std::array<std::string_view, 5> common{
            labels->keep(serial), labels->keep(device.Hostname), labels->keep(device.Model),
            labels->keep(device.Versions.Sw), host};

        const Health* figures = &noFigures;
        if (device.Connected && healthList) {
            if (auto found = healthList->find(serial); found != healthList->end()) {
                figures = &found->second;
            }
        }

        const DeviceFacts facts{serial, device, *figures};
        DeviceSamples samples(ch, labels, common);
        for (const auto& [family, desc] : *families_) {
            samples.startFamily(*family, desc);
            family->samples(facts, samples);
        }
    }
}

std::shared_ptr<panosCollector> newPanosCollector(std::shared_ptr<PanoramaSession> session,
                                                  OptionalMetrics optional) {
    return std::make_shared<panosCollector>(std::move(session), optional);
}
