/*
 * Decodes Panorama's device health answer into a map of Health figures keyed by device id.
 * healthSchema describes the answer once. Each result/entry element is decoded into the scratch
 * HealthEntry held in HealthAnswer::entry. When the entry ends, storeEntry moves it into the map;
 * an entry whose decoding fails goes to rejectEntry and into the rejected list instead.
 * GetDevicesHealth sends the health query and returns the map only when the whole answer was
 * decoded.
 */
#include "panoGetDevicesHealth.hpp"

namespace {

// A member of Health, addressed through the decoded entry.
template <class V>
V HealthEntry::*of(V Health::*member) {
    // The cast compiles only because Health is a base of HealthEntry, so each Health member can be
    // named through the entry being decoded.
    return static_cast<V HealthEntry::*>(member);
}

// Stores the entry that has just ended under its device id.
void storeEntry(HealthAnswer& answer) {
    std::string deviceId = std::move(answer.entry.deviceId);
    // The cast hands over only the Health part of the entry, without its id. A device id seen
    // twice keeps the figures of its later entry.
    answer.devices.insert_or_assign(std::move(deviceId), static_cast<Health&&>(answer.entry));
}

// Files the failed entry under its id, with the decoder's error text, and leaves the map
// untouched.
void rejectEntry(HealthAnswer& answer, const std::string& error) {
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
                        storeEntry, rejectEntry)));
    return schema;
}

boost::asio::awaitable<QueryResult<HealthMap>> GetDevicesHealth(Panorama& pano,
                                                                KeyRenewal& renewal) {
    HealthAnswer answer;
    const QueryStatus status = co_await queryPanorama(
        pano, renewal, "health",
        "<show><monitoring><health><device><all></all></device></health></monitoring></show>",
        healthSchema(), answer);
    // Unlike the inventory, a health answer cut short by a failed decoding is not used.
    if (status != QueryStatus::answered) co_return QueryResult<HealthMap>{};
    co_return QueryResult<HealthMap>{std::move(answer.devices), true};
}
