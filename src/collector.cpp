#include "collector.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "deviceTexts.hpp"

const std::array<std::string, 5> variableLabels = {"serial", "hostname", "model", "sw_version",
                                                   "panorama_server"};

namespace {

// A family with the five device labels, followed by `extraLabels`.
metrics::DescPtr newDesc(std::string name, std::string help,
                         std::initializer_list<std::string> extraLabels = {}) {
    std::vector<std::string> labels(variableLabels.begin(), variableLabels.end());
    labels.insert(labels.end(), extraLabels);
    return std::make_shared<const metrics::Desc>(
        metrics::Desc{std::move(name), std::move(help), std::move(labels), {}});
}

// The same text on both members of an HA pair: their two serials in byte order. A device
// that names no peer is a pair of its own.
std::string haPair(const std::string& serial, const std::string& peer) {
    if (peer.empty()) return serial;
    return serial < peer ? serial + "/" + peer : peer + "/" + serial;
}

// The content packages whose release numbers the content_versions group exports, by the
// value of their `content` label.
struct ContentPackage {
    const char* label;
    std::string SummaryVersions::*version;
};
constexpr ContentPackage contentPackages[] = {
    {"app", &SummaryVersions::App},
    {"threat", &SummaryVersions::ThreatVersion},
    {"antivirus", &SummaryVersions::Av},
    {"wildfire", &SummaryVersions::WildfireVersion},
    {"url_filtering", &SummaryVersions::URLFilteringVersion},
};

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

// The label values of one device's families, in the scrape's arena: the device's texts
// copied once, back to back, and one list per family that views them. Every list keeps the
// whole object alive. A text all devices share (the Panorama host) is viewed where its
// owner, `shared`, keeps it, instead of being copied for each device.
class DeviceLabels {
  public:
    DeviceLabels(std::pmr::memory_resource* memory, std::shared_ptr<const void> shared)
        : shared_(std::move(shared)), texts_(memory), lists_(memory) {}

    // Room for all the texts and lists to come: views and lists then never move.
    void reserve(std::initializer_list<std::string_view> texts, std::size_t lists) {
        std::size_t bytes = 0;
        for (const std::string_view text : texts) bytes += text.size();
        texts_.reserve(bytes);
        lists_.reserve(lists);
    }

    // A view of a copy of `text`, which must have been counted by reserve.
    std::string_view keep(std::string_view text) {
        const std::size_t at = texts_.size();
        texts_.append(text);
        return std::string_view(texts_).substr(at, text.size());
    }

    // A list of `common`, then `own`, that keeps `self` (this object) alive.
    metrics::LabelValues list(const std::shared_ptr<DeviceLabels>& self,
                              std::span<const std::string_view> common,
                              std::initializer_list<std::string_view> own) {
        metrics::LabelValueList& values = lists_.emplace_back();
        values.reserve(common.size() + own.size());
        values.assign(common.begin(), common.end());
        values.insert(values.end(), own);
        return metrics::LabelValues(self, &values);
    }

  private:
    std::shared_ptr<const void> shared_;
    std::pmr::string texts_;
    std::pmr::vector<metrics::LabelValueList> lists_;
};

}  // namespace

double parseOnlineStatus(bool connected) {
    return connected ? 1 : 0;
}

panosCollector::panosCollector(std::shared_ptr<Panorama> pano, OptionalMetrics optional)
    : pano_(std::move(pano)),
      renewal_(*pano_),
      queryMetrics_(pano_->panoHost),
      gather_(*pano_, renewal_, queryMetrics_),
      deviceOnline(newDesc("panos_device_online",
                           "Shows devices registered in PAN-OS. 0 is offline and 1 is online")),
      deviceCpuPercent(newDesc("panos_device_cpu_percent",
                               "Shows CPU's usage for devices registered in PAN-OS in percent.")),
      deviceMemPercent(newDesc("panos_device_mem_percent",
                               "Shows RAM's usage for devices registered in PAN-OS in percent.")),
      deviceFansUp(newDesc("panos_device_fans_up",
                           "Shows number of fans up for devices registered in PAN-OS.")),
      deviceFansTotal(newDesc("panos_device_fans_total",
                              "Shows number of fans total for devices registered in PAN-OS.")),
      devicePowerUp(newDesc("panos_device_power_up",
                            "Shows number of power supply up for devices registered in PAN-OS.")),
      devicePowerTotal(
          newDesc("panos_device_power_total",
                  "Shows number of power supply total for devices registered in PAN-OS.")),
      devicePortUp(newDesc("panos_device_port_up",
                           "Shows number of port connected for devices registered in PAN-OS.")),
      devicePortTotal(newDesc("panos_device_port_total",
                              "Shows total number of port for devices registered in PAN-OS.")),
      deviceSessions(newDesc("panos_device_sessions",
                             "Shows number of active sessions for devices registered in PAN-OS.")),
      deviceCps(newDesc("panos_device_cps",
                        "Shows number of connections initiated per second for devices registered "
                        "in PAN-OS.")),
      deviceThroughput(newDesc("panos_device_throughput",
                               "Shows throughput for devices registered in PAN-OS. (in Kilobits)")),
      deviceDataplaneCpuPercent(
          newDesc("panos_device_dataplane_cpu_percent",
                  "Dataplane CPU usage of devices registered in PAN-OS, in percent.")),
      deviceLoggingRate(newDesc("panos_device_logging_rate",
                                "Logs per second written by devices registered in PAN-OS.")),
      deviceUptimeSeconds(newDesc("panos_device_uptime_seconds",
                                  "Time since devices registered in PAN-OS last started, in "
                                  "seconds, as Panorama reports it.")),
      deviceHaState(newDesc("panos_device_ha_state",
                            "High-availability state of devices registered in PAN-OS, as "
                            "Panorama writes it (1 for the current state); ha_pair is the "
                            "same on both members of a pair.",
                            {"state", "ha_pair"})),
      deviceInfo(newDesc("panos_device_info",
                         "Rarely changing facts about devices registered in PAN-OS (always 1).",
                         {"family", "ip_address", "ha_peer"})),
      deviceContentVersion(
          optional.contentVersions
              ? newDesc("panos_device_content_version",
                        "Leading release number of the content installed on devices "
                        "registered in PAN-OS, by content type.",
                        {"content"})
              : nullptr) {}

void panosCollector::Describe(metrics::DescriptorSink& ch) const {
    for (const auto& desc :
         {deviceOnline, deviceCpuPercent, deviceMemPercent, deviceFansUp, deviceFansTotal,
          devicePowerUp, devicePowerTotal, devicePortUp, devicePortTotal, deviceSessions, deviceCps,
          deviceThroughput, deviceDataplaneCpuPercent, deviceLoggingRate, deviceUptimeSeconds,
          deviceHaState, deviceInfo, deviceContentVersion}) {
        if (desc) ch.push_back(desc);
    }
    queryMetrics_.Describe(ch);
}

boost::asio::awaitable<void> panosCollector::Collect(metrics::SampleSink& ch) {
    co_await Collect(ch, metrics::ScrapeOptions{});
}

boost::asio::awaitable<void> panosCollector::Collect(metrics::SampleSink& ch,
                                                     const metrics::ScrapeOptions& options) {
    const GatherView view = co_await gather_.serve(options.deadline);
    static const std::optional<InventoryMap> noInventory;
    static const std::optional<HealthMap> noHealth;
    emitSamples(view.inventory ? view.inventory->map : noInventory,
                view.health ? view.health->map : noHealth, ch);
    // A query that had not ended by the deadline failed for this scrape after the time it had.
    const auto reportOf = [&](const auto& outcome) {
        return outcome ? QueryReport{outcome->succeeded, outcome->seconds}
                       : QueryReport{false, view.seconds};
    };
    queryMetrics_.report(reportOf(view.inventory), reportOf(view.health), renewal_.renewals(), ch);
}

void panosCollector::emitSamples(const std::optional<InventoryMap>& summaryList,
                                 const std::optional<HealthMap>& healthList,
                                 metrics::SampleSink& ch) const {
    if (!summaryList) return;
    static const Health noFigures;
    // At most: the twelve, five more by default and the optional content versions.
    const std::size_t perDevice = 17 + (deviceContentVersion ? std::size(contentPackages) : 0);
    ch.reserve(ch.size() + summaryList->size() * perDevice);
    // The label texts and lists go with the samples, into the sink's arena.
    const auto memory = ch.get_allocator();
    const std::string_view host = pano_->panoHost;
    for (const auto* entry : inExpositionOrder(*summaryList)) {
        const auto& [serial, device] = *entry;
        const std::string pair =
            device.Ha.State.empty() ? std::string() : haPair(serial, device.Ha.Peer);

        auto owner = std::allocate_shared<DeviceLabels>(memory, memory.resource(), pano_);
        DeviceLabels& texts = *owner;
        texts.reserve({serial, device.Hostname, device.Model, device.Versions.Sw, device.Family,
                       device.IpAddress, device.Ha.Peer, device.Ha.State, pair},
                      3 + (deviceContentVersion ? std::size(contentPackages) : 0));
        const std::array<std::string_view, 5> common{
            texts.keep(serial), texts.keep(device.Hostname), texts.keep(device.Model),
            texts.keep(device.Versions.Sw), host};
        // The five device labels, then those of the family's own.
        const auto labelled = [&](std::initializer_list<std::string_view> own) {
            return texts.list(owner, common, own);
        };
        const metrics::LabelValues labels = labelled({});

        const Health* figures = &noFigures;
        if (device.Connected && healthList) {
            if (auto found = healthList->find(serial); found != healthList->end()) {
                figures = &found->second;
            }
        }

        const auto emit = [&](const metrics::DescPtr& desc, metrics::MetricType type,
                              double value) {
            ch.push_back({desc, type, labels, value});
        };
        constexpr auto gauge = metrics::MetricType::Gauge;
        constexpr auto counter = metrics::MetricType::Counter;
        emit(deviceOnline, gauge, parseOnlineStatus(device.Connected));
        emit(deviceCpuPercent, gauge, figures->ManagementCPUPercent);
        emit(deviceMemPercent, gauge, figures->ManagementMEMPercent);
        emit(deviceFansUp, gauge, figures->FansUp);
        emit(deviceFansTotal, gauge, figures->FansTotal);
        emit(devicePowerUp, gauge, figures->PowerUp);
        emit(devicePowerTotal, gauge, figures->PowerTotal);
        emit(devicePortUp, gauge, figures->PortUp);
        emit(devicePortTotal, gauge, figures->PortTotal);
        emit(deviceSessions, counter, figures->Sessions);
        emit(deviceCps, counter, figures->Cps);
        emit(deviceThroughput, counter, figures->Throughput);

        emit(deviceDataplaneCpuPercent, gauge, figures->DataCPUPercent);
        emit(deviceLoggingRate, gauge, figures->LoggingRate);
        if (const auto uptime = parseUptimeSeconds(device.Uptime)) {
            emit(deviceUptimeSeconds, gauge, *uptime);
        }
        if (!device.Ha.State.empty()) {
            ch.push_back({deviceHaState, gauge,
                          labelled({texts.keep(device.Ha.State), texts.keep(pair)}), 1});
        }
        ch.push_back({deviceInfo, gauge,
                      labelled({texts.keep(device.Family), texts.keep(device.IpAddress),
                                texts.keep(device.Ha.Peer)}),
                      1});
        if (deviceContentVersion) {
            for (const auto& package : contentPackages) {
                if (const auto release = parseContentRelease(device.Versions.*package.version)) {
                    ch.push_back(
                        {deviceContentVersion, gauge, labelled({package.label}), *release});
                }
            }
        }
    }
}

std::shared_ptr<panosCollector> newPanosCollector(std::shared_ptr<Panorama> pano,
                                                  OptionalMetrics optional) {
    return std::make_shared<panosCollector>(std::move(pano), optional);
}
