// The device collector: on every scrape, the gather of its Panorama session, turned into the
// samples of the device families (deviceFamilies.hpp), joined by serial number, and the
// scrape's own view of the gather's queries (queryMetrics.hpp). Overlapping scrapes share one
// gather (session/gather.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "collect/deviceFamilies.hpp"
#include "collect/optionalMetrics.hpp"
#include "collect/queryMetrics.hpp"
#include "metrics/model.hpp"
#include "panorama/panoGetDevicesHealth.hpp"
#include "panorama/panoGetDevicesSummary.hpp"
#include "session/gather.hpp"
#include "session/panoramaSession.hpp"

class panosCollector : public metrics::Collector {
  public:
    // Told of every scrape the collector serves, with its query reports, as they are made.
    using ScrapeObserver = std::function<void(const QueryReports& reports)>;

    // Serves every scrape from `session`, whose host also labels every sample; exports the
    // rows of `families` (which must outlive the collector) that are always on or whose group
    // `optional` switches on.
    explicit panosCollector(std::shared_ptr<PanoramaSession> session, OptionalMetrics optional = {},
                            std::span<const DeviceFamily> families = deviceFamilies());

    void Describe(metrics::DescriptorSink& ch) const override;
    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override;
    // Serves the scrape from the session's gather, by the scrape's deadline. The device
    // families of a gather that both queries ended for this scrape go to `shared`, assembled
    // once for every scrape served from that gather; the query samples go to `ch`. The
    // Collect above waits for the gather without a deadline and makes its own samples.
    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch,
                                         const metrics::ScrapeOptions& options,
                                         metrics::SharedFamilySink& shared) override;

    // Set before the first scrape; scrapes call it from several threads at once.
    void observeScrapes(ScrapeObserver observer) { observer_ = std::move(observer); }

    // The join of one scrape's two answers, apart from fetching them.
    void emitSamples(const std::optional<InventoryMap>& summaryList,
                     const std::optional<HealthMap>& healthList, metrics::SampleSink& ch) const;

  private:
    boost::asio::awaitable<void> collect(metrics::SampleSink& ch,
                                         metrics::ScrapeOptions::Clock::time_point deadline,
                                         metrics::SharedFamilySink* shared);
    // The device families of the gather of `view`, both of whose queries ended: assembled
    // here when the gather gave this scrape that part, else awaited; null when assembling
    // failed. The scrape that assembles them empties `view` once its samples are made.
    boost::asio::awaitable<metrics::SharedFamilies> sharedDevices(GatherView& view);

    std::shared_ptr<PanoramaSession> session_;
    QueryMetrics queryMetrics_;
    ScrapeObserver observer_;

    // The exported families, each with its descriptor, in the order of their rows; shared
    // with the other collectors that export the same.
    std::shared_ptr<const std::vector<std::pair<const DeviceFamily*, metrics::DescPtr>>> families_;
};

std::shared_ptr<panosCollector> newPanosCollector(std::shared_ptr<PanoramaSession> session,
                                                  OptionalMetrics optional = {});
