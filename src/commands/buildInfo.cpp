/*
 * Exposes the version and revision compiled in through PDE_VERSION and PDE_REVISION, and a
 * collector that reports them as one constant gauge.
 */
#include "commands/buildInfo.hpp"

namespace {

class BuildInfoCollector final : public metrics::Collector {
  public:
    BuildInfoCollector()
        : desc_(std::make_shared<const metrics::Desc>(metrics::Desc{
              "panos_exporter_build_info",
              "The exporter's version and the source revision it was built from; the value is "
              "always 1.",
              {},
              {{"revision", exporterRevision()}, {"version", exporterVersion()}}})) {}

    void Describe(metrics::DescriptorSink& ch) const override { ch.push_back(desc_); }

    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override {
        // Version and revision are constant labels of the descriptor, so the sample has no label
        // values and its value is always 1.
        ch.push_back(metrics::Sample{desc_, metrics::MetricType::Gauge, nullptr, 1});
        co_return;
    }

  private:
    metrics::DescPtr desc_;
};

}  // namespace

std::string exporterVersion() {
    return PDE_VERSION;
}

std::string exporterRevision() {
    return PDE_REVISION;
}

std::shared_ptr<metrics::Collector> newBuildInfoCollector() {
    return std::make_shared<BuildInfoCollector>();
}
