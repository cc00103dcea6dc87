#include "collector.hpp"

#include "log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <tuple>
#include <vector>

const std::array<std::string, 5> variableLabels = {"serial", "hostname", "model", "sw_version",
                                                   "panorama_server"};

namespace {

metrics::DescPtr newDesc(std::string name, std::string help) {
    return std::make_shared<const metrics::Desc>(metrics::Desc{
        std::move(name), std::move(help), {variableLabels.begin(), variableLabels.end()}, {}});
}

// The devices in the order in which the exposition lists their samples: by the label values
// taken in the order of the label names (hostname, model, panorama_server, serial,
// sw_version; the server is the same for all). The registry then finds every family sorted
// already, which saves sorting twelve families of the whole fleet.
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

double parseOnlineStatus(bool connected) { return connected ? 1 : 0; }

panosCollector::panosCollector(std::shared_ptr<Panorama> pano)
    : pano_(std::move(pano)),
      renewal_(*pano_),
      queryMetrics_(pano_->panoHost),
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
      deviceSessions(
          newDesc("panos_device_sessions",
                  "Shows number of active sessions for devices registered in PAN-OS.")),
      deviceCps(newDesc("panos_device_cps",
                        "Shows number of connections initiated per second for devices registered "
                        "in PAN-OS.")),
      deviceThroughput(newDesc("panos_device_throughput",
                               "Shows throughput for devices registered in PAN-OS. (in Kilobits)")) {}

void panosCollector::Describe(metrics::DescriptorSink& ch) const {
    for (const auto& desc : {deviceOnline, deviceCpuPercent, deviceMemPercent, deviceFansUp,
                             deviceFansTotal, devicePowerUp, devicePowerTotal, devicePortUp,
                             devicePortTotal, deviceSessions, deviceCps, deviceThroughput}) {
        ch.push_back(desc);
    }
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
    ch.reserve(ch.size() + summaryList->size() * 12);
    // The label values go with the samples, into the sink's arena.
    const auto memory = ch.get_allocator();
    for (const auto* entry : inExpositionOrder(*summaryList)) {
        const auto& [serial, device] = *entry;
        auto labels = std::allocate_shared<const metrics::LabelValueList>(
            memory,
            std::initializer_list<std::string>{serial, device.Hostname, device.Model,
                                               device.Versions.Sw, pano_->panoHost},
            memory.resource());

        const Health* figures = &noFigures;
        if (device.Connected && healthList) {
            if (auto found = healthList->find(serial); found != healthList->end()) {
                figures = &found->second;
            }
        }

        const auto emit = [&](const metrics::DescPtr& desc, metrics::MetricType type,
                              double value) { ch.push_back({desc, type, labels, value}); };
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
    }
}

std::shared_ptr<panosCollector> newPanosCollector(std::shared_ptr<Panorama> pano) {
    return std::make_shared<panosCollector>(std::move(pano));
}
