/*
 * Tests the device collector's join and the query metrics without any network. A collector is
 * built over a Panorama that no test contacts, and emitSamples is fed hand-built inventory and
 * health maps. The collect helper checks each sample's five labels and its gauge or counter type.
 * It then folds the samples into serial → family → value, so each test compares plain numbers. A
 * separate test drives QueryMetrics::report over several scrapes to show that the failure counters
 * add up while success and duration follow only the latest scrape.
 */
#include "collector.hpp"

#include "panoBaseRequest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

constexpr char kHost[] = "10.0.0.5";

// A collector of a Panorama that no test here reaches: the samples are built from maps given.
std::shared_ptr<panosCollector> collector() {
    // Each call builds a new collector, so no test shares collector state with another.
    return newPanosCollector(
        std::make_shared<Panorama>(kHost, "user", "password", https::ClientOptions{}));
}

// The hostname is derived from the serial, so collect can check label 1 against "fw-" plus label
// 0; model and software version are fixed to the values collect expects.
Summary device(std::string serial, bool connected) {
    Summary s;
    s.Serial = serial;
    s.Connected = connected;
    s.Hostname = "fw-" + serial;
    s.Model = "PA-220";
    s.Versions.Sw = "10.1.3";
    return s;
}

// Each of the nine figures is base plus its own offset, so figures(10) gives 11 through 19 and a
// field mapped to the wrong family shows up as a wrong number; Cps and Throughput are fixed.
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
    h.DataCPUPercent = 99;  // not exported
    h.LoggingRate = 99;     // not exported
    return h;
}

// serial -> family name -> value, after checking every sample's labels and type.
using Values = std::map<std::string, std::map<std::string, double>>;

Values collect(const std::optional<InventoryMap>& inventory, const std::optional<HealthMap>& health) {
    metrics::SampleSink sink;
    collector()->emitSamples(inventory, health, sink);
    Values values;
    for (const auto& sample : sink) {
        const auto& labels = *sample.labelValues;
        // Every sample must carry five label values in the order serial, hostname, model, software
        // version, Panorama host.
        EXPECT_EQ(labels.size(), 5u);
        EXPECT_EQ(labels[1], "fw-" + labels[0]);
        EXPECT_EQ(labels[2], "PA-220");
        EXPECT_EQ(labels[3], "10.1.3");
        EXPECT_EQ(labels[4], kHost);
        // Only these three families are expected as counters; every other device family must be a
        // gauge.
        const bool counter = sample.desc->name == "panos_device_sessions" ||
                             sample.desc->name == "panos_device_cps" ||
                             sample.desc->name == "panos_device_throughput";
        EXPECT_EQ(sample.type,
                  counter ? metrics::MetricType::Counter : metrics::MetricType::Gauge);
        // emplace reports false when this serial already holds this family name, which catches a
        // duplicate sample.
        EXPECT_TRUE(values[labels[0]].emplace(sample.desc->name, sample.value).second)
            << "two samples of one family for one device";
    }
    return values;
}

class CollectorTest : public ::testing::Test {};

// Twelve device families come first, all with the same five variable labels and no constant
// labels, then four query families, 16 descriptors in all.
TEST_F(CollectorTest, DescribesTheDeviceFamiliesThenTheQueryFamilies) {
    metrics::DescriptorSink descs;
    collector()->Describe(descs);
    ASSERT_EQ(descs.size(), 16u);
    EXPECT_EQ(descs.front()->name, "panos_device_online");
    EXPECT_EQ(descs[11]->name, "panos_device_throughput");
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(descs[i]->variableLabels,
                  (std::vector<std::string>{"serial", "hostname", "model", "sw_version",
                                            "panorama_server"}));
        EXPECT_TRUE(descs[i]->constLabels.empty());
    }
    EXPECT_EQ(descs[12]->name, "panos_exporter_query_success");
    EXPECT_EQ(descs[15]->name, "panos_exporter_key_renewals_total");
}

TEST_F(CollectorTest, JoinsHealthOnlyForConnectedDevicesItLists) {
    // Device 1 is connected with figures(10), so it expects 11 to 19; device 2's figures are
    // listed but it is disconnected; device 3 is connected without figures; serial 9 appears only
    // in the health map.
    InventoryMap inventory{{"1", device("1", true)},    // connected, with figures
                           {"2", device("2", false)},   // not connected, figures ignored
                           {"3", device("3", true)}};   // connected, no figures
    HealthMap health{{"1", figures(10)}, {"2", figures(20)}, {"9", figures(90)}};

    const Values values = collect(inventory, health);

    ASSERT_EQ(values.size(), 3u) << "a device only the health answer lists yields nothing";
    const auto& one = values.at("1");
    EXPECT_EQ(one.size(), 12u);
    EXPECT_EQ(one.at("panos_device_online"), 1);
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

    // Devices 2 and 3 still get all twelve families, each zero except panos_device_online, which
    // is 1 for the connected device 3 and 0 for device 2.
    for (const char* serial : {"2", "3"}) {
        const auto& zeros = values.at(serial);
        EXPECT_EQ(zeros.size(), 12u);
        EXPECT_EQ(zeros.at("panos_device_online"), serial == std::string("3") ? 1 : 0);
        for (const auto& [family, value] : zeros) {
            if (family != "panos_device_online") {
                EXPECT_EQ(value, 0) << serial << " " << family;
            }
        }
    }
}

TEST_F(CollectorTest, FailedHealthQueryGivesOnlineStateAndZeros) {
    InventoryMap inventory{{"1", device("1", true)}, {"2", device("2", true)},
                           {"3", device("3", false)}};
    metrics::SampleSink sink;
    collector()->emitSamples(inventory, std::nullopt, sink);
    // Without a health answer each of the three listed devices still yields its twelve families: 3
    // × 12 = 36 samples, and only the online state can be nonzero.
    ASSERT_EQ(sink.size(), 36u);
    for (const auto& sample : sink) {
        if (sample.desc->name == "panos_device_online") continue;
        EXPECT_EQ(sample.value, 0) << sample.desc->name;
    }
}

TEST_F(CollectorTest, FailedOrEmptyInventoryGivesNoSample) {
    HealthMap health{{"1", figures(1)}};
    metrics::SampleSink sink;
    // A failed inventory and an empty one both produce nothing, even with health figures at hand,
    // because samples are made per inventory device.
    collector()->emitSamples(std::nullopt, health, sink);
    collector()->emitSamples(InventoryMap{}, health, sink);
    EXPECT_TRUE(sink.empty());
}

TEST(QueryMetricsTest, ReportsEachScrapeAndCountsFailures) {
    QueryMetrics queryMetrics(kHost);
    // query label (or "" for the renewals) + family -> value, of the latest scrape.
    const auto scrape = [&](QueryReport inventory, QueryReport health, std::uint64_t renewals) {
        metrics::SampleSink sink;
        queryMetrics.report(inventory, health, renewals, sink);
        std::map<std::string, double> values;
        for (const auto& sample : sink) {
            const auto& labels = *sample.labelValues;
            EXPECT_EQ(labels.back(), kHost);
            // Query samples carry a query label and the host; the renewals sample carries the host
            // only, so its key gets no query prefix.
            const std::string query = labels.size() == 2 ? labels[0] + " " : "";
            EXPECT_TRUE(values.emplace(query + sample.desc->name, sample.value).second);
            EXPECT_EQ(sample.type, sample.desc->name.ends_with("_total")
                                       ? metrics::MetricType::Counter
                                       : metrics::MetricType::Gauge);
        }
        return values;
    };

    // First scrape: inventory succeeds and health fails. Second: both fail and renewals read 3. So
    // the inventory failures total 1 and the health failures total 2, while success and duration
    // come from the second scrape alone.
    scrape({true, 0.25}, {false, 1.5}, 0);
    const auto values = scrape({false, 0.125}, {false, 2}, 3);
    const std::map<std::string, double> want{
        {"inventory panos_exporter_query_success", 0},
        {"inventory panos_exporter_query_duration_seconds", 0.125},
        {"inventory panos_exporter_query_failures_total", 1},
        {"health panos_exporter_query_success", 0},
        {"health panos_exporter_query_duration_seconds", 2},
        {"health panos_exporter_query_failures_total", 2},
        {"panos_exporter_key_renewals_total", 3},
    };
    EXPECT_EQ(values, want);
    // A third, successful scrape sets success back to 1 even though earlier scrapes failed.
    EXPECT_EQ(scrape({true, 0.5}, {true, 0.5}, 3).at("inventory panos_exporter_query_success"), 1);
}

}  // namespace
