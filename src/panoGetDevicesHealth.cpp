#include "panoGetDevicesHealth.hpp"

#include "log/log.hpp"
#include "panoBaseRequest.hpp"
#include "xml/decoder.hpp"

namespace {

// A member of Health, addressed through the decoded entry.
template <class V>
V HealthEntry::*of(V Health::*member) {
    return static_cast<V HealthEntry::*>(member);
}

// Stores the entry that has just ended under its device id.
void storeEntry(HealthAnswer& answer) {
    std::string deviceId = std::move(answer.entry.deviceId);
    answer.devices.insert_or_assign(std::move(deviceId), static_cast<Health&&>(answer.entry));
}

}  // namespace

const xml::Schema<HealthAnswer>& healthSchema() {
    static const xml::Schema<HealthAnswer> schema(
        "response", xml::Fields<HealthAnswer>()
                        .attribute("status", &HealthAnswer::status)
                        .each({"result", "entry"}, &HealthAnswer::entry,
                              xml::Fields<HealthEntry>()
                                  .field({"device-id"}, &HealthEntry::deviceId)
                                  .field({"hostname"}, of(&Health::Hostname))
                                  .field({"model"}, of(&Health::Model))
                                  .field({"throughput"}, of(&Health::Throughput))
                                  .field({"cps"}, of(&Health::Cps))
                                  .field({"sessions"}, of(&Health::Sessions))
                                  .field({"dp-cpu"}, of(&Health::DataCPUPercent))
                                  .field({"mp-cpu"}, of(&Health::ManagementCPUPercent))
                                  .field({"mp-mem"}, of(&Health::ManagementMEMPercent))
                                  .field({"logging-rate"}, of(&Health::LoggingRate))
                                  .field({"fan-up"}, of(&Health::FansUp))
                                  .field({"fan-total"}, of(&Health::FansTotal))
                                  .field({"power-up"}, of(&Health::PowerUp))
                                  .field({"power-total"}, of(&Health::PowerTotal))
                                  .field({"port-up"}, of(&Health::PortUp))
                                  .field({"port-total"}, of(&Health::PortTotal)),
                              storeEntry));
    return schema;
}

boost::asio::awaitable<std::optional<HealthMap>> GetDevicesHealth() {
    HealthAnswer answer;
    xml::Decoder<HealthAnswer> decoder(healthSchema(), answer);
    const auto response = co_await requestPan(
        "op", "<show><monitoring><health><device><all></all></device></health></monitoring></show>",
        [&decoder](std::string_view chunk) { decoder.feed(chunk); });
    if (!response.ok()) {
        console::error(response.error);
        co_return std::nullopt;
    }
    // One bad figure makes the whole answer unusable: nothing of it is kept.
    if (auto decoded = decoder.finish(); !decoded) {
        console::error(decoded.error());
        co_return std::nullopt;
    }

    co_return std::move(answer.devices);
}
