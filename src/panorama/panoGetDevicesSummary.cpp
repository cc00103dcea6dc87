/*
 * Decodes Panorama's device inventory into a map of Summary records keyed by serial and runs it as
 * a query through queryPanorama. The schema's per-entry fields feed storeEntry or rejectEntry as
 * each entry ends. Unlike the health query, a failed decoding still returns the devices stored so
 * far, with the flag false.
 */
#include "panorama/panoGetDevicesSummary.hpp"

namespace {

// How one <entry> of the inventory answer is decoded.
const xml::Fields<InventoryEntry>& inventoryEntryFields() {
    using S = Summary;
    using V = SummaryVersions;
    // Built once on first call and reused by every inventory decode. The two-member field forms
    // write into a nested struct, e.g. ha/peer/serial into Ha.Peer.
    static const auto fields =
        xml::Fields<InventoryEntry>()
            .field({"serial"}, &S::Serial)
            .field({"connected"}, &InventoryEntry::connected)
            .field({"hostname"}, &S::Hostname)
            .field({"ip-address"}, &S::IpAddress)
            .field({"uptime"}, &S::Uptime)
            .field({"model"}, &S::Model)
            .field({"family"}, &S::Family)
            .field({"slot-count"}, &S::SlotCount)
            .field({"tag"}, &S::Tag)
            .field({"sw-version"}, &S::Versions, &V::Sw)
            .field({"app-version"}, &S::Versions, &V::App)
            .field({"av-version"}, &S::Versions, &V::Av)
            .field({"device-dictionary-version"}, &S::Versions, &V::DeviceDictionary)
            .field({"wildfire-version"}, &S::Versions, &V::WildfireVersion)
            .field({"threat-version"}, &S::Versions, &V::ThreatVersion)
            .field({"url-filtering-version"}, &S::Versions, &V::URLFilteringVersion)
            .field({"logdb-version"}, &S::Versions, &V::LogdbVersion)
            .field({"vpnclient-package-version"}, &S::Versions, &V::VpnclientPackageVersion)
            .field({"global-protect-client-package-version"}, &S::Versions,
                   &V::GlobalProtectClientPackageVersion)
            .field({"ha", "state"}, &S::Ha, &SummaryHa::State)
            .field({"ha", "peer", "serial"}, &S::Ha, &SummaryHa::Peer);
    return fields;
}

// Stores the entry that has just ended under its serial.
void storeEntry(InventoryAnswer& answer) {
    InventoryEntry& entry = answer.entry;
    // Only the exact text "yes" sets Connected; any other text, the empty one included, makes it
    // false.
    entry.Connected = entry.connected == "yes";
    // The serial is copied rather than moved, so the Summary moved into the map keeps its own
    // Serial.
    std::string serial = entry.Serial;
    answer.devices.insert_or_assign(std::move(serial), static_cast<Summary&&>(entry));
}

void rejectEntry(InventoryAnswer& answer, const std::string& error) {
    answer.rejectedEntries.push_back(rejectedEntry(answer.entry.Serial, "left out", error));
}

}  // namespace

const xml::Schema<InventoryAnswer>& inventorySchema() {
    static const xml::Schema<InventoryAnswer> schema(
        "response", withEnvelope(xml::Fields<InventoryAnswer>().each(
                        {"result", "devices", "entry"}, &InventoryAnswer::entry,
                        inventoryEntryFields(), storeEntry, rejectEntry)));
    return schema;
}

boost::asio::awaitable<QueryResult<InventoryMap>> GetDevicesSummary(Panorama& pano,
                                                                    KeyRenewal& renewal) {
    InventoryAnswer answer;
    auto query =
        queryPanorama(pano, renewal, queryRow(Query::inventory), inventorySchema(), answer);
    const QueryStatus status = co_await std::move(query);
    switch (status) {
        case QueryStatus::answered:
            co_return QueryResult<InventoryMap>{std::move(answer.devices), true};
        case QueryStatus::decodingFailed:
            // The devices decoded before the failure are still delivered.
            co_return QueryResult<InventoryMap>{std::move(answer.devices), false};
        case QueryStatus::requestFailed:
        // A failed request or an error answer gives a result with no map.
        case QueryStatus::errorAnswer:
            break;
    }
    co_return QueryResult<InventoryMap>{};
}
