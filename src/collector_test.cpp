#include "collector.hpp"

#include "panoBaseRequest.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

Summary device(std::string serial, bool connected) {
    Summary s;
    s.Serial = serial;
    s.Connected = connected;
    s.Hostname = "fw-" + serial;
    s.Model = "PA-220";
    s.Versions.Sw = "10.1.3";
    return s;
}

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
    newPanosCollector()->emitSamples(inventory, health, sink);
    Values values;
    for (const auto& sample : sink) {
        const auto& labels = *sample.labelValues;
        EXPECT_EQ(labels.size(), 5u);
        EXPECT_EQ(labels[1], "fw-" + labels[0]);
        EXPECT_EQ(labels[2], "PA-220");
        EXPECT_EQ(labels[3], "10.1.3");
        EXPECT_EQ(labels[4], panoHost);
        const bool counter = sample.desc->name == "panos_device_sessions" ||
                             sample.desc->name == "panos_device_cps" ||
                             sample.desc->name == "panos_device_throughput";
        EXPECT_EQ(sample.type,
                  counter ? metrics::MetricType::Counter : metrics::MetricType::Gauge);
        EXPECT_TRUE(values[labels[0]].emplace(sample.desc->name, sample.value).second)
            << "two samples of one family for one device";
    }
    return values;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override { panoHost = "10.0.0.5"; }
    void TearDown() override { panoHost.clear(); }
};

TEST_F(CollectorTest, DescribesTwelveFamiliesWithTheDeviceLabels) {
    metrics::DescriptorSink descs;
    newPanosCollector()->Describe(descs);
    ASSERT_EQ(descs.size(), 12u);
    EXPECT_EQ(descs.front()->name, "panos_device_online");
    EXPECT_EQ(descs.back()->name, "panos_device_throughput");
    for (const auto& desc : descs) {
        EXPECT_EQ(desc->variableLabels, (std::vector<std::string>{"serial", "hostname", "model",
                                                                   "sw_version", "panorama_server"}));
        EXPECT_TRUE(desc->constLabels.empty());
    }
}

TEST_F(CollectorTest, JoinsHealthOnlyForConnectedDevicesItLists) {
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
    newPanosCollector()->emitSamples(inventory, std::nullopt, sink);
    ASSERT_EQ(sink.size(), 36u);
    for (const auto& sample : sink) {
        if (sample.desc->name == "panos_device_online") continue;
        EXPECT_EQ(sample.value, 0) << sample.desc->name;
    }
}

TEST_F(CollectorTest, FailedOrEmptyInventoryGivesNoSample) {
    HealthMap health{{"1", figures(1)}};
    metrics::SampleSink sink;
    newPanosCollector()->emitSamples(std::nullopt, health, sink);
    newPanosCollector()->emitSamples(InventoryMap{}, health, sink);
    EXPECT_TRUE(sink.empty());
}

}  // namespace
