#include "collector.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <forward_list>
#include <initializer_list>
#include <memory_resource>
#include <span>
#include <string_view>
#include <tuple>

#include "log/log.hpp"
#include "panoBaseRequest.hpp"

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

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs one query and measures how long it takes.
template <class Map>
boost::asio::awaitable<std::pair<QueryResult<Map>, QueryReport>> timed(
    boost::asio::awaitable<QueryResult<Map>> query) {
    const auto start = Clock::now();
    QueryResult<Map> result = co_await std::move(query);
    const QueryReport report{result.succeeded, secondsSince(start)};
    co_return std::pair{std::move(result), report};
}

}  // namespace

panosCollector::panosCollector(std::shared_ptr<Panorama> pano, OptionalMetrics optional,
                               std::span<const DeviceFamily> families)
    : pano_(std::move(pano)), renewal_(*pano_), queryMetrics_(pano_->panoHost) {
    for (const DeviceFamily& family : families) {
        if (family.group != nullptr && !(optional.*family.group)) continue;
        std::vector<std::string> labels(variableLabels.begin(), variableLabels.end());
        labels.insert(labels.end(), family.ownLabels.begin(), family.ownLabels.end());
        families_.emplace_back(&family, metrics::newDesc(family.name, family.help, labels));
    }
}

void panosCollector::Describe(metrics::DescriptorSink& ch) const {
    for (const auto& [family, desc] : families_) ch.push_back(desc);
    queryMetrics_.Describe(ch);
}

boost::asio::awaitable<void> panosCollector::Collect(metrics::SampleSink& ch) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto start = Clock::now();
    std::exception_ptr failure;
    try {
        // Both queries run side by side; each one is bounded by the request time-out of the
        // client and has logged its own failure, so this wait always ends.
        auto [inventory, health] = co_await (timed(GetDevicesSummary(*pano_, renewal_)) &&
                                             timed(GetDevicesHealth(*pano_, renewal_)));
        emitSamples(inventory.first.map, health.first.map, ch);
        queryMetrics_.report(inventory.second, health.second, renewal_.renewals(), ch);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The client of the scrape left (a Prometheus scrape time-out, say), which cancels the
    // queries; their exceptions say only that they were cancelled, the scrape's state says why.
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) {
        console::debug("Scrape cancelled after ", std::round(secondsSince(start) * 1000) / 1000,
                       " s: its client has gone.");
    }
    std::rethrow_exception(failure);
}

void panosCollector::emitSamples(const std::optional<InventoryMap>& summaryList,
                                 const std::optional<HealthMap>& healthList,
                                 metrics::SampleSink& ch) const {
    if (!summaryList) return;
    static const Health noFigures;
    // Mostly one sample per family and device; a family with several grows the sink.
    ch.reserve(ch.size() + summaryList->size() * families_.size());
    // The label texts and lists go with the samples, into the sink's arena.
    const auto memory = ch.get_allocator();
    const std::string_view host = pano_->panoHost;
    for (const auto* entry : inExpositionOrder(*summaryList)) {
        const auto& [serial, device] = *entry;
        auto labels = std::allocate_shared<DeviceLabels>(memory, memory.resource(), pano_);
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
        for (const auto& [family, desc] : families_) {
            samples.startFamily(*family, desc);
            family->samples(facts, samples);
        }
    }
}

std::shared_ptr<panosCollector> newPanosCollector(std::shared_ptr<Panorama> pano,
                                                  OptionalMetrics optional) {
    return std::make_shared<panosCollector>(std::move(pano), optional);
}
