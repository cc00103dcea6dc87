/*
 * Decodes Panorama's device inventory into a map of Summary records keyed by serial number. The
 * fields of one inventory entry are declared in inventoryEntryFields and plugged into
 * inventorySchema, which decodes every result/devices/entry into the scratch InventoryEntry.
 * storeEntry converts the finished entry with toSummary and files it, while rejectEntry records an
 * entry that failed. GetDevicesSummary sends the query and maps its status onto the result,
 * keeping a partial map after a decoding failure.
 */
#include "panoGetDevicesSummary.hpp"

// Built once on first use. Nested paths such as {"ha", "peer", "serial"} reach elements below the
// entry's own children.
const xml::Fields<InventoryEntry>& inventoryEntryFields() {
    using E = InventoryEntry;
    static const auto fields =
        xml::Fields<E>()
            .field({"serial"}, &E::serial)
            .field({"connected"}, &E::connected)
            .field({"hostname"}, &E::hostname)
            .field({"ip-address"}, &E::ipAddress)
            .field({"uptime"}, &E::uptime)
            .field({"model"}, &E::model)
            .field({"family"}, &E::family)
            .field({"slot-count"}, &E::slotCount)
            .field({"tag"}, &E::tag)
            .field({"sw-version"}, &E::swVersion)
            .field({"app-version"}, &E::appVersion)
            .field({"av-version"}, &E::avVersion)
            .field({"device-dictionary-version"}, &E::deviceDictionaryVersion)
            .field({"wildfire-version"}, &E::wildfireVersion)
            .field({"threat-version"}, &E::threatVersion)
            .field({"url-filtering-version"}, &E::urlFilteringVersion)
            .field({"logdb-version"}, &E::logdbVersion)
            .field({"vpnclient-package-version"}, &E::vpnclientPackageVersion)
            .field({"global-protect-client-package-version"},
                   &E::globalProtectClientPackageVersion)
            .field({"ha", "state"}, &E::haState)
            .field({"ha", "peer", "serial"}, &E::haPeer);
    return fields;
}

namespace {

Summary toSummary(InventoryEntry&& e) {
    Summary s;
    s.Serial = std::move(e.serial);
    // Only the exact text "yes" counts as connected; "no", an empty or absent element and any
    // other spelling give false.
    s.Connected = e.connected == "yes";
    s.Hostname = std::move(e.hostname);
    s.IpAddress = std::move(e.ipAddress);
    s.Uptime = std::move(e.uptime);
    s.Model = std::move(e.model);
    s.Family = std::move(e.family);
    s.SlotCount = e.slotCount;
    s.Tag = std::move(e.tag);
    // Braced initialisation fills SummaryVersions in declaration order, so this list must follow
    // the order of its members.
    s.Versions = {std::move(e.swVersion),
                  std::move(e.appVersion),
                  std::move(e.avVersion),
                  std::move(e.deviceDictionaryVersion),
                  std::move(e.wildfireVersion),
                  std::move(e.threatVersion),
                  std::move(e.urlFilteringVersion),
                  std::move(e.logdbVersion),
                  std::move(e.vpnclientPackageVersion),
                  std::move(e.globalProtectClientPackageVersion)};
    s.Ha = {std::move(e.haState), std::move(e.haPeer)};
    return s;
}

// Stores the entry that has just ended under its serial.
void storeEntry(InventoryAnswer& answer) {
    // The serial is copied, not moved, because toSummary moves it out of the entry into the
    // Summary it builds.
    std::string serial = answer.entry.serial;
    answer.devices.insert_or_assign(std::move(serial), toSummary(std::move(answer.entry)));
}

// Records the failed entry under its serial with the decoder's error text; nothing is stored in
// the map.
void rejectEntry(InventoryAnswer& answer, const std::string& error) {
    answer.rejectedEntries.push_back(rejectedEntry(answer.entry.serial, "left out", error));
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
    // Each QueryStatus value has its own case, and only the first two deliver devices.
    switch (co_await queryPanorama(pano, renewal, "inventory",
                                   "<show><devices><all></all></devices></show>", inventorySchema(),
                                   answer)) {
        case QueryStatus::answered:
            co_return QueryResult<InventoryMap>{std::move(answer.devices), true};
        case QueryStatus::decodingFailed:
            // The devices decoded before the failure are still delivered.
            co_return QueryResult<InventoryMap>{std::move(answer.devices), false};
        // A failed request and an error answer both give the empty result below.
        case QueryStatus::requestFailed:
        case QueryStatus::errorAnswer:
            break;
    }
    co_return QueryResult<InventoryMap>{};
}
