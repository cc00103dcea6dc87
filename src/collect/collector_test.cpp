/*
 * Tests the device collector's join of inventory and health answers into samples, its descriptors
 * and its query metrics, mostly by calling emitSamples on maps built here rather than by reaching
 * a Panorama. Helpers build a Summary and a Health whose values can be told apart. collect and
 * collectLabelled flatten a sink into maps by serial and family, checking each sample's label
 * count, device labels and type on the way. One test runs two overlapping scrapes through Collect
 * against a closed local port to check which one assembles the shared device families, and the
 * last feeds QueryMetrics hand-made reports and counters.
 */
#include "collect/collector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// The Panorama host; every sample's last device label, panorama_server, must equal it.
constexpr char kHost[] = "10.0.0.5";

// A collector of a Panorama that no test here reaches: the samples are built from maps given.
std::shared_ptr<panosCollector> collector(OptionalMetrics optional = {}) {
    return newPanosCollector(openSession({kHost, "user", "password", {}, {}, {}}), optional);
}

Summary device(std::string serial, bool connected) {
    Summary s;
    s.Serial = serial;
    s.Connected = connected;
    s.Hostname = "fw-" + serial;
    s.Model = "PA-220";
    s.Versions.Sw = "10.1.3";
    s.Family = "200";
    s.IpAddress = "10.0.0." + serial;
    s.Uptime = "3 days, 4:05:06";
    return s;
}

// Each field is offset from base so a family's value shows which field it came from: with base 10,
// management CPU is 11 and logging rate is 21. Cps and Throughput are fixed instead.
Health figures(double base) {
    Health h;
    h.ManagementCPUPercent = base + 1;
    h.ManagementMEMPercent = base + 2;
    h.FansUp = base + 3;
    h.FansTotal = base + 4;
    h.PowerUp = base + 5;
    h.PowerTotal = base + 6;
    h.PortUp = base + 7;
    h.PortTotal = base + 8;
    h.Sessions = base + 9;
    h.Cps = 0.5;
    h.Throughput = 1.5e6;
    h.DataCPUPercent = base + 10;
    h.LoggingRate = base + 11;
    return h;
}

// The families whose samples carry labels beyond the five device labels.
bool hasOwnLabels(const std::string& family) {
    return family == "panos_device_ha_state" || family == "panos_device_info" ||
           family == "panos_device_content_version";
}

// serial -> family name -> value, after checking every sample's labels and type.
using Values = std::map<std::string, std::map<std::string, double>>;

Values collect(const std::optional<InventoryMap>& inventory,
               const std::optional<HealthMap>& health) {
    metrics::SampleSink sink;
    collector()->emitSamples(inventory, health, sink);
    Values values;
    for (const auto& sample : sink) {
        const std::vector<std::string> labels(sample.labelValues->begin(),
                                              sample.labelValues->end());
        // The label count must match the descriptor's for every sample, including those of the
        // families skipped next.
        EXPECT_EQ(labels.size(), sample.desc->variableLabels.size());
        if (hasOwnLabels(sample.desc->name)) continue;  // checked by their own tests
        EXPECT_EQ(labels.size(), 5u);
        // The labels come in descriptor order (serial, hostname, model, sw_version,
        // panorama_server), so the hostname is checked against the serial through the "fw-" prefix
        // that device() gives.
        EXPECT_EQ(labels[1], "fw-" + labels[0]);
        EXPECT_EQ(labels[2], "PA-220");
        EXPECT_EQ(labels[3], "10.1.3");
        EXPECT_EQ(labels[4], kHost);
        // Only these three families are counters; every other family without labels of its own
        // must be a gauge.
        const bool counter = sample.desc->name == "panos_device_sessions" ||
                             sample.desc->name == "panos_device_cps" ||
                             sample.desc->name == "panos_device_throughput";
        EXPECT_EQ(sample.type, counter ? metrics::MetricType::Counter : metrics::MetricType::Gauge);
        EXPECT_TRUE(values[labels[0]].emplace(sample.desc->name, sample.value).second)
            << "two samples of one family for one device";
    }
    return values;
}

class CollectorTest : public ::testing::Test {};

TEST_F(CollectorTest, DescribesTheDeviceFamiliesThenTheQueryFamilies) {
    const std::vector<std::string> deviceLabels{"serial", "hostname", "model", "sw_version",
                                                "panorama_server"};
    const std::map<std::string, std::vector<std::string>> ownLabels{
        {"panos_device_ha_state", {"state", "ha_pair"}},
        {"panos_device_info", {"family", "ip_address", "ha_peer"}},
        {"panos_device_content_version", {"content"}}};
    // Run with content versions off and on; OptionalMetrics{true} adds
    // panos_device_content_version as one more device family, described last among them.
    for (const bool contentVersions : {false, true}) {
        metrics::DescriptorSink descs;
        collector(OptionalMetrics{contentVersions})->Describe(descs);
        const std::size_t deviceFamilies = contentVersions ? 18 : 17;
        // Nine query families follow: the three with a query label, each described once for both
        // queries, and six without one.
        ASSERT_EQ(descs.size(), deviceFamilies + 9);
        EXPECT_EQ(descs.front()->name, "panos_device_online");
        // Index 11 is the twelfth device family, which pins the order of the table's rows.
        EXPECT_EQ(descs[11]->name, "panos_device_throughput");
        EXPECT_EQ(descs[deviceFamilies - 1]->name,
                  contentVersions ? "panos_device_content_version" : "panos_device_info");
        EXPECT_EQ(descs[deviceFamilies]->name, "panos_exporter_query_success");
        EXPECT_EQ(descs.back()->name, "panos_exporter_scrapes_cancelled_total");
        for (std::size_t i = 0; i < deviceFamilies; ++i) {
            const auto& desc = descs[i];
            // The five device labels, then the family's own in row order, as the collector appends
            // a row's own labels after the common ones.
            auto want = deviceLabels;
            if (auto own = ownLabels.find(desc->name); own != ownLabels.end()) {
                want.insert(want.end(), own->second.begin(), own->second.end());
            }
            EXPECT_EQ(desc->variableLabels, want) << desc->name;
            EXPECT_TRUE(desc->constLabels.empty());
        }
    }
}

TEST_F(CollectorTest, JoinsHealthOnlyForConnectedDevicesItLists) {
    InventoryMap inventory{{"1", device("1", true)},   // connected, with figures
                           {"2", device("2", false)},  // not connected, figures ignored
                           {"3", device("3", true)}};  // connected, no figures
    // Serial 9 has figures but no inventory entry.
    HealthMap health{{"1", figures(10)}, {"2", figures(20)}, {"9", figures(90)}};

    const Values values = collect(inventory, health);

    ASSERT_EQ(values.size(), 3u) << "a device only the health answer lists yields nothing";
    const auto& one = values.at("1");
    // Fifteen families without labels of their own per device: online, the thirteen health figures
    // and uptime; info and HA state are left out by collect.
    EXPECT_EQ(one.size(), 15u);
    EXPECT_EQ(one.at("panos_device_online"), 1);
    // figures(10) gives 10 + 1 for CPU, and so on up to 10 + 11 for the logging rate.
    EXPECT_EQ(one.at("panos_device_cpu_percent"), 11);
    EXPECT_EQ(one.at("panos_device_mem_percent"), 12);
    EXPECT_EQ(one.at("panos_device_fans_up"), 13);
    EXPECT_EQ(one.at("panos_device_fans_total"), 14);
    EXPECT_EQ(one.at("panos_device_power_up"), 15);
    EXPECT_EQ(one.at("panos_device_power_total"), 16);
    EXPECT_EQ(one.at("panos_device_port_up"), 17);
    EXPECT_EQ(one.at("panos_device_port_total"), 18);
    EXPECT_EQ(one.at("panos_device_sessions"), 19);
    EXPECT_EQ(one.at("panos_device_cps"), 0.5);
    EXPECT_EQ(one.at("panos_device_throughput"), 1.5e6);
    EXPECT_EQ(one.at("panos_device_dataplane_cpu_percent"), 20);
    EXPECT_EQ(one.at("panos_device_logging_rate"), 21);
    EXPECT_EQ(one.at("panos_device_uptime_seconds"), 273906);

    for (const char* serial : {"2", "3"}) {
        const auto& zeros = values.at(serial);
        EXPECT_EQ(zeros.size(), 15u);
        // Online follows Connected, not whether figures were found: serial 3 is connected but has
        // none.
        EXPECT_EQ(zeros.at("panos_device_online"), serial == std::string("3") ? 1 : 0);
        EXPECT_EQ(zeros.at("panos_device_uptime_seconds"), 273906) << "not a health figure";
        for (const auto& [family, value] : zeros) {
            if (family != "panos_device_online" && family != "panos_device_uptime_seconds") {
                EXPECT_EQ(value, 0) << serial << " " << family;
            }
        }
    }
}

TEST_F(CollectorTest, FailedHealthQueryGivesOnlineStateAndZeros) {
    InventoryMap inventory{
        {"1", device("1", true)}, {"2", device("2", true)}, {"3", device("3", false)}};
    metrics::SampleSink sink;
    collector()->emitSamples(inventory, std::nullopt, sink);
    // Per device the twelve, dataplane CPU, logging rate, uptime and info; no HA state.
    ASSERT_EQ(sink.size(), 3u * 16);
    for (const auto& sample : sink) {
        const auto& name = sample.desc->name;
        if (name == "panos_device_online" || name == "panos_device_uptime_seconds" ||
            name == "panos_device_info") {
            continue;
        }
        EXPECT_EQ(sample.value, 0) << name;
    }
}

// The samples of the families with labels of their own, by family and serial: the extra
// label values and the value.
struct Labelled {
    std::vector<std::string> extraLabels;
    double value = 0;
    // The defaulted comparison lets EXPECT_EQ compare whole maps of these; operator<< below prints
    // them when they differ.
    bool operator==(const Labelled&) const = default;
};
using LabelledValues = std::map<std::pair<std::string, std::string>, std::vector<Labelled>>;

std::ostream& operator<<(std::ostream& out, const Labelled& l) {
    out << "{";
    for (const auto& label : l.extraLabels) out << '"' << label << "\",";
    return out << "} " << l.value;
}

// Keeps only the families with labels of their own: the first five labels are checked against the
// device's, and the rest are recorded, in sample order, by family and serial.
LabelledValues collectLabelled(const InventoryMap& inventory, const HealthMap& health,
                               OptionalMetrics optional) {
    metrics::SampleSink sink;
    collector(optional)->emitSamples(inventory, health, sink);
    LabelledValues values;
    for (const auto& sample : sink) {
        const std::vector<std::string> labels(sample.labelValues->begin(),
                                              sample.labelValues->end());
        if (!hasOwnLabels(sample.desc->name)) continue;
        EXPECT_EQ(sample.type, metrics::MetricType::Gauge);
        EXPECT_EQ(
            std::vector<std::string>(labels.begin(), labels.begin() + 5),
            (std::vector<std::string>{labels[0], "fw-" + labels[0], "PA-220", "10.1.3", kHost}));
        values[{sample.desc->name, labels[0]}].push_back(
            {{labels.begin() + 5, labels.end()}, sample.value});
    }
    return values;
}

TEST_F(CollectorTest, HaStateInfoAndContentVersionsFromTheInventory) {
    auto active = device("1", true);
    // The second field is the peer's serial: it becomes the info sample's ha_peer and, together
    // with this device's serial, its ha_pair.
    active.Ha = {"active", "2"};
    active.Versions.App = "8799-8509";
    active.Versions.ThreatVersion = "8799-8509";
    active.Versions.Av = "4703-5219";
    active.Versions.WildfireVersion = "849330-853298";
    active.Versions.URLFilteringVersion = "20240124.20242";
    auto passive = device("2", false);  // the peer, disconnected: its HA state still counts
    passive.Ha = {"passive", "1"};
    passive.Versions.App = "8797-8498";
    passive.Versions.Av = "4703";         // not the form: no antivirus sample
    passive.Versions.ThreatVersion = "";  // nothing installed: no threat sample
    auto standalone = device("3", true);  // no HA, odd uptime
    standalone.Uptime = "up since Tuesday";
    auto lonely = device("4", true);  // an HA state without a peer
    lonely.Ha = {"non-functional", ""};
    const InventoryMap inventory{{"1", active}, {"2", passive}, {"3", standalone}, {"4", lonely}};

    using Key = std::pair<std::string, std::string>;
    // The health map is empty, so all these samples come from the inventory alone.
    const LabelledValues got = collectLabelled(inventory, {}, OptionalMetrics{true});
    // Both devices of a pair get the same ha_pair, "1/2"; a state without a peer gets the device's
    // own serial alone. Content versions take the number before the dash, 8799 from "8799-8509",
    // and the URL filtering one takes the number before the dot.
    const LabelledValues want{
        {Key{"panos_device_ha_state", "1"}, {{{"active", "1/2"}, 1}}},
        {Key{"panos_device_ha_state", "2"}, {{{"passive", "1/2"}, 1}}},
        {Key{"panos_device_ha_state", "4"}, {{{"non-functional", "4"}, 1}}},
        {Key{"panos_device_info", "1"}, {{{"200", "10.0.0.1", "2"}, 1}}},
        {Key{"panos_device_info", "2"}, {{{"200", "10.0.0.2", "1"}, 1}}},
        {Key{"panos_device_info", "3"}, {{{"200", "10.0.0.3", ""}, 1}}},
        {Key{"panos_device_info", "4"}, {{{"200", "10.0.0.4", ""}, 1}}},
        {Key{"panos_device_content_version", "1"},
         {{{"app"}, 8799},
          {{"threat"}, 8799},
          {{"antivirus"}, 4703},
          {{"wildfire"}, 849330},
          {{"url_filtering"}, 20240124}}},
        {Key{"panos_device_content_version", "2"}, {{{"app"}, 8797}}},
    };
    EXPECT_EQ(got, want);

    const Values values = collect(inventory, {});
    // An uptime that does not parse gives no uptime sample, not a zero.
    EXPECT_FALSE(values.at("3").contains("panos_device_uptime_seconds"));
    EXPECT_EQ(values.at("4").at("panos_device_uptime_seconds"), 273906);
}

TEST_F(CollectorTest, ContentVersionsOnlyWhenSwitchedOn) {
    auto d = device("1", true);
    d.Versions.App = "8799-8509";
    const LabelledValues got = collectLabelled({{"1", d}}, {}, OptionalMetrics{});
    // Without the switch, info is the only labelled family left, since the device has no Ha.
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.contains({"panos_device_info", "1"}));
}

TEST_F(CollectorTest, FailedOrEmptyInventoryGivesNoSample) {
    HealthMap health{{"1", figures(1)}};
    metrics::SampleSink sink;
    // Both calls write into one sink: neither a missing nor an empty inventory may add a sample,
    // even with health figures present.
    collector()->emitSamples(std::nullopt, health, sink);
    collector()->emitSamples(InventoryMap{}, health, sink);
    EXPECT_TRUE(sink.empty());
}

// A family added to the table, whose label texts are long and whose samples are many: the
// label storage of a device must hold any number of them without moving what earlier samples
// view.
TEST_F(CollectorTest, AnAddedFamilyLeavesEveryLabelIntact) {
    // Copies the table and appends a row, so the collector exports the new family after every
    // other one.
    std::vector<DeviceFamily> families(deviceFamilies().begin(), deviceFamilies().end());
    families.push_back({"panos_device_test_notes",
                        "Notes.",
                        metrics::MetricType::Gauge,
                        {"note", "detail"},
                        [](const DeviceFacts& facts, FamilySamples& out) {
                            // Twenty samples per device, each with over 500 bytes of label text of
                            // its own, outgrow the 1024-byte first block of the device's arena
                            // many times over.
                            for (int i = 0; i < 20; ++i) {
                                out.add(i, {std::string(200, 'n') + facts.serial,
                                            std::to_string(i) + std::string(300, 'd')});
                            }
                        }});
    auto pano = openSession({kHost, "user", "password", {}, {}, {}});
    // Content versions are switched on, so the optional row also comes before the added one.
    const panosCollector withNotes(pano, OptionalMetrics{true}, families);

    metrics::DescriptorSink descs;
    withNotes.Describe(descs);
    // The added row is the last device family described.
    EXPECT_EQ(descs[families.size() - 1]->name, "panos_device_test_notes");

    auto d = device("1", true);
    d.Ha = {"active", "2"};
    d.Versions.App = "8799-8509";
    metrics::SampleSink sink;
    // Device 1 also has HA state and a content version, so several labelled families share its
    // label storage with the notes.
    withNotes.emitSamples(InventoryMap{{"1", d}, {"2", device("2", true)}}, HealthMap{}, sink);
    int notes = 0;
    for (const auto& sample : sink) {
        const std::vector<std::string> labels(sample.labelValues->begin(),
                                              sample.labelValues->end());
        ASSERT_EQ(labels.size(), sample.desc->variableLabels.size()) << sample.desc->name;
        const std::vector<std::string> deviceLabels(labels.begin(), labels.begin() + 5);
        EXPECT_EQ(deviceLabels, (std::vector<std::string>{labels[0], "fw-" + labels[0], "PA-220",
                                                          "10.1.3", kHost}))
            << sample.desc->name;
        if (sample.desc->name == "panos_device_test_notes") {
            // The value is the loop index, which ties each sample to the labels it was added with.
            const int i = static_cast<int>(sample.value);
            EXPECT_EQ(labels[5], std::string(200, 'n') + labels[0]);
            EXPECT_EQ(labels[6], std::to_string(i) + std::string(300, 'd'));
            ++notes;
        } else if (sample.desc->name == "panos_device_ha_state") {
            EXPECT_EQ(labels[5], "active");
            EXPECT_EQ(labels[6], "1/2");
        }
    }
    // Twenty notes for each of the two devices.
    EXPECT_EQ(notes, 40);
}

TEST_F(CollectorTest, ARowWhoseSamplesMissALabelStopsLoudly) {
    const std::vector<DeviceFamily> families = {
        {"panos_device_broken",
         "Broken.",
         metrics::MetricType::Gauge,
         {"a", "b"},
         [](const DeviceFacts&, FamilySamples& out) { out.add(1, {"only one"}); }}};
    auto pano = openSession({kHost, "user", "password", {}, {}, {}});
    const panosCollector broken(pano, {}, families);
    metrics::SampleSink sink;
    // EXPECT_DEATH runs the call in a child process and matches its standard error against this
    // message.
    EXPECT_DEATH(broken.emitSamples(InventoryMap{{"1", device("1", true)}}, HealthMap{}, sink),
                 "device family panos_device_broken: 1 label values for 2 labels of its own");
}

// A scrape through the Collect without options shares the gather of scrapes with options but
// never takes the part of assembling their device families: they would wait for it forever.
// The Panorama is a closed port on this machine, so the gather ends at once, both queries
// failed, and the scrapes are served from it.
TEST(CollectorGather, EveryEntryLeavesTheSharedDevicesToAScrapeThatSetsThem) {
    const auto shared =
        newPanosCollector(openSession({"127.0.0.1:1", "user", "password", {}, {}, {}}));
    boost::asio::io_context io;
    metrics::SampleSink plainSamples;
    metrics::SampleSink sharingSamples;
    metrics::SharedFamilySink families;
    const metrics::ScrapeOptions options;  // the scrape reads it while it runs
    int served = 0;
    // Each finished scrape counts once; an exception from either fails the test.
    const auto done = [&served](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        ++served;
    };
    // The first to wait on the gather is the first it serves.
    boost::asio::co_spawn(io, shared->Collect(plainSamples), done);
    boost::asio::co_spawn(io, shared->Collect(sharingSamples, options, families), done);
    // run_for bounds the test: a scrape left waiting leaves served below 2 after ten seconds
    // instead of hanging.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(served, 2);
    EXPECT_EQ(families.size(), 1u) << "the sharing scrape assembles the families";
    EXPECT_FALSE(plainSamples.empty()) << "the plain scrape has its query samples";
}

TEST(QueryMetricsTest, ReportsEachScrapeAndCountsWhatHappened) {
    QueryMetrics queryMetrics(kHost);
    GatherCounters counters;
    // query label (or "" for the renewals) + family -> value, of the latest scrape.
    const auto scrape = [&](QueryReport inventory, QueryReport health, KeyCounts keys) {
        metrics::SampleSink sink;
        queryMetrics.report({inventory, health}, keys, counters, sink);
        std::map<std::string, double> values;
        for (const auto& sample : sink) {
            const std::vector<std::string> labels(sample.labelValues->begin(),
                                                  sample.labelValues->end());
            EXPECT_EQ(labels.back(), kHost);
            // Samples with two labels carry a query label before the host; the others carry only
            // the host.
            const std::string query = labels.size() == 2 ? labels[0] + " " : "";
            EXPECT_TRUE(values.emplace(query + sample.desc->name, sample.value).second);
            // Families whose names end in _total must be counters, all others gauges.
            EXPECT_EQ(sample.type, sample.desc->name.ends_with("_total")
                                       ? metrics::MetricType::Counter
                                       : metrics::MetricType::Gauge);
        }
        return values;
    };

    counters.countFailure(Query::health);
    scrape({true, 0.25}, {false, 1.5}, {});
    // Reporting counts nothing: failures are counted per gather, and a gather serves many.
    scrape({true, 0.25}, {false, 1.5}, {});
    counters.countFailure(Query::inventory);
    counters.countFailure(Query::health);
    counters.countJoined();
    counters.countJoined();
    counters.countCancelled();
    // The key counts give renewals 3, request failures 4 and two flags reported as 1. The failure
    // totals are whatever the counters hold, two for health and one for inventory, while success
    // and duration come from this scrape's reports.
    const auto values = scrape({false, 0.125}, {false, 2}, {3, 4, true, true});
    const std::map<std::string, double> want{
        {"inventory panos_exporter_query_success", 0},
        {"inventory panos_exporter_query_duration_seconds", 0.125},
        {"inventory panos_exporter_query_failures_total", 1},
        {"health panos_exporter_query_success", 0},
        {"health panos_exporter_query_duration_seconds", 2},
        {"health panos_exporter_query_failures_total", 2},
        {"panos_exporter_key_renewals_total", 3},
        {"panos_exporter_key_request_failures_total", 4},
        {"panos_exporter_credentials_refused", 1},
        {"panos_exporter_key_request_failing", 1},
        {"panos_exporter_scrapes_joined_total", 2},
        {"panos_exporter_scrapes_cancelled_total", 1},
    };
    EXPECT_EQ(values, want);
    // With the inventory query succeeding, its success family reports 1.
    EXPECT_EQ(scrape({true, 0.5}, {true, 0.5}, {3, 4}).at("inventory panos_exporter_query_success"),
              1);
}

}  // namespace
