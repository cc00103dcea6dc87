// The device collector: on every scrape, the inventory and the health figures of all
// managed devices, joined by serial number into panos_device_* samples: the twelve original
// families, then dataplane CPU, logging rate, uptime, HA state and an info family, and the
// content versions when that optional group is on; and the scrape's own view of the two
// queries (queryMetrics.hpp). Overlapping scrapes share one gather (gather.hpp).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "gather.hpp"
#include "metrics/model.hpp"
#include "optionalMetrics.hpp"
#include "panoGetDevicesHealth.hpp"
#include "panoGetDevicesSummary.hpp"
#include "panoGetTokenKey.hpp"
#include "panorama.hpp"
#include "queryMetrics.hpp"

// The label names of every device sample, in this order.
extern const std::array<std::string, 5> variableLabels;

// 1 for a connected device, 0 otherwise.
double parseOnlineStatus(bool connected);

class panosCollector : public metrics::Collector {
  public:
    // Queries `pano`, whose host also labels every sample.
    explicit panosCollector(std::shared_ptr<Panorama> pano, OptionalMetrics optional = {});

    void Describe(metrics::DescriptorSink& ch) const override;
    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override;
    // Serves the scrape from the Panorama's gather, by the scrape's deadline.
    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch,
                                         const metrics::ScrapeOptions& options) override;

    // The join of one scrape's two answers, apart from fetching them.
    void emitSamples(const std::optional<InventoryMap>& summaryList,
                     const std::optional<HealthMap>& healthList, metrics::SampleSink& ch) const;

  private:
    std::shared_ptr<Panorama> pano_;
    KeyRenewal renewal_;
    QueryMetrics queryMetrics_;
    PanoramaGather gather_;

    metrics::DescPtr deviceOnline;
    metrics::DescPtr deviceCpuPercent;
    metrics::DescPtr deviceMemPercent;
    metrics::DescPtr deviceFansUp;
    metrics::DescPtr deviceFansTotal;
    metrics::DescPtr devicePowerUp;
    metrics::DescPtr devicePowerTotal;
    metrics::DescPtr devicePortUp;
    metrics::DescPtr devicePortTotal;
    metrics::DescPtr deviceSessions;
    metrics::DescPtr deviceCps;
    metrics::DescPtr deviceThroughput;

    metrics::DescPtr deviceDataplaneCpuPercent;
    metrics::DescPtr deviceLoggingRate;
    metrics::DescPtr deviceUptimeSeconds;
    metrics::DescPtr deviceHaState;
    metrics::DescPtr deviceInfo;
    metrics::DescPtr deviceContentVersion;  // null unless the content_versions group is on
};

std::shared_ptr<panosCollector> newPanosCollector(std::shared_ptr<Panorama> pano,
                                                  OptionalMetrics optional = {});
