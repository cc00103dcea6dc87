/*
 * Decodes Panorama's health answer into a map of figures keyed by device id and runs it as a query
 * through queryPanorama. The schema calls storeEntry or rejectEntry as each entry ends. A map is
 * returned only when the whole answer was read.
 */
#include "panorama/panoGetDevicesHealth.hpp"

namespace {

// Stores the entry that has just ended under its device id.
void storeEntry(HealthAnswer& answer) {
    // The id is moved out first because key and value come from the same entry object.
    // insert_or_assign then lets a repeated id replace the earlier figures.
    std::string deviceId = std::move(answer.entry.deviceId);
    answer.devices.insert_or_assign(std::move(deviceId), static_cast<Health&&>(answer.entry));
}

void rejectEntry(HealthAnswer& answer, const std::string& error) {
    // Names the device by the id decoded so far; the rejected entry's figures never reach the map.
    answer.rejectedEntries.push_back(
        rejectedEntry(answer.entry.deviceId, "reports no health figures", error));
}

}  // namespace

const xml::Schema<HealthAnswer>& healthSchema() {
    static const xml::Schema<HealthAnswer> schema(
        "response", withEnvelope(xml::Fields<HealthAnswer>().each(
                        {"result", "entry"}, &HealthAnswer::entry,
                        xml::Fields<HealthEntry>()
                            .field({"device-id"}, &HealthEntry::deviceId)
                            .field({"hostname"}, &Health::Hostname)
                            .field({"model"}, &Health::Model)
                            .field({"throughput"}, &Health::Throughput)
                            .field({"cps"}, &Health::Cps)
                            .field({"sessions"}, &Health::Sessions)
                            .field({"dp-cpu"}, &Health::DataCPUPercent)
                            .field({"mp-cpu"}, &Health::ManagementCPUPercent)
                            .field({"mp-mem"}, &Health::ManagementMEMPercent)
                            .field({"logging-rate"}, &Health::LoggingRate)
                            .field({"fan-up"}, &Health::FansUp)
                            .field({"fan-total"}, &Health::FansTotal)
                            .field({"power-up"}, &Health::PowerUp)
                            .field({"power-total"}, &Health::PowerTotal)
                            .field({"port-up"}, &Health::PortUp)
                            .field({"port-total"}, &Health::PortTotal),
                        storeEntry, rejectEntry)));
    return schema;
}

boost::asio::awaitable<QueryResult<HealthMap>> GetDevicesHealth(Panorama& pano,
                                                                KeyRenewal& renewal) {
    HealthAnswer answer;
    const QueryStatus status =
        co_await queryPanorama(pano, renewal, queryRow(Query::health), healthSchema(), answer);
    // Unlike the inventory, a health answer cut short by a failed decoding is not used.
    if (status != QueryStatus::answered) co_return QueryResult<HealthMap>{};
    co_return QueryResult<HealthMap>{std::move(answer.devices), true};
}
