/*
 * Builds the table of device families that the collector reads, once, and hands it out as a span.
 * Each row's samples function reads one device's DeviceFacts and adds zero or more values to a
 * FamilySamples sink. Any own label values are given in the order of the row's ownLabels. The
 * health rows share one template that reads a Health member through a member pointer. The uptime
 * and content rows parse inventory text with the deviceTexts parsers and add nothing when the text
 * does not parse. The content version row is the only one whose group pointer is set, so it is
 * exported only when that optional group is on.
 */
#include "collect/deviceFamilies.hpp"

#include "collect/deviceTexts.hpp"

const std::array<std::string, 5> variableLabels = {"serial", "hostname", "model", "sw_version",
                                                   "panorama_server"};

namespace {

// Short names for the two metric types, so that each row fits on few lines.
constexpr auto gauge = metrics::MetricType::Gauge;
constexpr auto counter = metrics::MetricType::Counter;

// One sample of a health figure.
template <double Health::*figure>
void healthFigure(const DeviceFacts& facts, FamilySamples& out) {
    // The template argument picks the field, so healthFigure<&Health::FansUp> adds
    // facts.figures.FansUp. This always adds one sample: a device without a health report still
    // gets a series, with the value 0.
    out.add(facts.figures.*figure);
}

// The same text on both members of an HA pair: their two serials in byte order. A device
// that names no peer is a pair of its own.
std::string haPair(const std::string& serial, const std::string& peer) {
    // A device with no peer gets its own serial, e.g. "0001", so every HA sample still has a
    // non-empty ha_pair.
    if (peer.empty()) return serial;
    // Both members get the same text, because the smaller serial always comes first: serial "0002"
    // with peer "0001" and serial "0001" with peer "0002" both give "0001/0002".
    return serial < peer ? serial + "/" + peer : peer + "/" + serial;
}

// The content packages whose release numbers the content_versions group exports, by the
// value of their `content` label.
struct ContentPackage {
    const char* label;
    std::string SummaryVersions::*version;
};
// Each row becomes at most one sample per device, with its label as the value of `content`, in
// this order. That matches the five series per device that the optional group counts.
constexpr ContentPackage contentPackages[] = {
    {"app", &SummaryVersions::App},
    {"threat", &SummaryVersions::ThreatVersion},
    {"antivirus", &SummaryVersions::Av},
    {"wildfire", &SummaryVersions::WildfireVersion},
    {"url_filtering", &SummaryVersions::URLFilteringVersion},
};

}  // namespace

// Only exactly 1 or 0, so an unknown state still counts as offline.
double parseOnlineStatus(bool connected) {
    return connected ? 1 : 0;
}

std::span<const DeviceFamily> deviceFamilies() {
    // The vector is built on the first call; a function-local static is initialised once even if
    // calls race. Its span stays valid for the rest of the program. Row order is the order of
    // Describe and of each device's samples.
    static const std::vector<DeviceFamily> families = {
        {"panos_device_online",
         "Shows devices registered in PAN-OS. 0 is offline and 1 is online",
         gauge,
         {},
         [](const DeviceFacts& facts, FamilySamples& out) {
             // Always one sample, so an offline device shows 0 rather than vanishing.
             out.add(parseOnlineStatus(facts.device.Connected));
         }},
        {"panos_device_cpu_percent",
         "Shows CPU's usage for devices registered in PAN-OS in percent.",
         gauge,
         {},
         healthFigure<&Health::ManagementCPUPercent>},
        {"panos_device_mem_percent",
         "Shows RAM's usage for devices registered in PAN-OS in percent.",
         gauge,
         {},
         healthFigure<&Health::ManagementMEMPercent>},
        {"panos_device_fans_up",
         "Shows number of fans up for devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::FansUp>},
        {"panos_device_fans_total",
         "Shows number of fans total for devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::FansTotal>},
        {"panos_device_power_up",
         "Shows number of power supply up for devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::PowerUp>},
        {"panos_device_power_total",
         "Shows number of power supply total for devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::PowerTotal>},
        {"panos_device_port_up",
         "Shows number of port connected for devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::PortUp>},
        {"panos_device_port_total",
         "Shows total number of port for devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::PortTotal>},
        {"panos_device_sessions",
         "Shows number of active sessions for devices registered in PAN-OS.",
         counter,
         {},
         healthFigure<&Health::Sessions>},
        {"panos_device_cps",
         "Shows number of connections initiated per second for devices registered in PAN-OS.",
         counter,
         {},
         healthFigure<&Health::Cps>},
        {"panos_device_throughput",
         "Shows throughput for devices registered in PAN-OS. (in Kilobits)",
         counter,
         {},
         healthFigure<&Health::Throughput>},
        {"panos_device_dataplane_cpu_percent",
         "Dataplane CPU usage of devices registered in PAN-OS, in percent.",
         gauge,
         {},
         healthFigure<&Health::DataCPUPercent>},
        {"panos_device_logging_rate",
         "Logs per second written by devices registered in PAN-OS.",
         gauge,
         {},
         healthFigure<&Health::LoggingRate>},
        {"panos_device_uptime_seconds",
         "Time since devices registered in PAN-OS last started, in seconds, as Panorama reports "
         "it.",
         gauge,
         {},
         [](const DeviceFacts& facts, FamilySamples& out) {
             // Uptime text that does not parse adds no sample, so the series is missing rather
             // than reading 0.
             if (const auto uptime = parseUptimeSeconds(facts.device.Uptime)) out.add(*uptime);
         }},
        {"panos_device_ha_state",
         "High-availability state of devices registered in PAN-OS, as Panorama writes it (1 for "
         "the current state); ha_pair is the same on both members of a pair.",
         gauge,
         {"state", "ha_pair"},
         [](const DeviceFacts& facts, FamilySamples& out) {
             const SummaryHa& ha = facts.device.Ha;
             // No state means no HA sample at all. The values follow ownLabels: state first, then
             // ha_pair.
             if (!ha.State.empty()) out.add(1, {ha.State, haPair(facts.serial, ha.Peer)});
         }},
        {"panos_device_info",
         "Rarely changing facts about devices registered in PAN-OS (always 1).",
         gauge,
         {"family", "ip_address", "ha_peer"},
         [](const DeviceFacts& facts, FamilySamples& out) {
             const Summary& device = facts.device;
             // Always one sample with the value 1. Empty texts become empty label values, e.g.
             // ha_peer for a device without a peer.
             out.add(1, {device.Family, device.IpAddress, device.Ha.Peer});
         }},
        {"panos_device_content_version",
         "Leading release number of the content installed on devices registered in PAN-OS, by "
         "content type.",
         gauge,
         {"content"},
         [](const DeviceFacts& facts, FamilySamples& out) {
             // Each package is parsed on its own, so one bad version drops only its own series.
             // For example, App "8700-8000" adds 8700 with content="app".
             for (const auto& package : contentPackages) {
                 const std::string& version = facts.device.Versions.*package.version;
                 if (const auto release = parseContentRelease(version)) {
                     out.add(*release, {package.label});
                 }
             }
         },
         &OptionalMetrics::contentVersions},
    };
    // The span views the static vector, so callers never copy the table.
    return families;
}
