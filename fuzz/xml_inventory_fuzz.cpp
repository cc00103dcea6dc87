// The inventory answer (show devices all) through the XML decoder, with the schema the
// exporter uses for it.
//
// Properties: one chunk and byte by byte agree (xml_both_ways.hpp); the inventory map built
// from the entries, keyed by serial as the exporter keys it, has exactly the decoded serials as
// its keys, each holding the last entry of that serial.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "check.hpp"
#include "xml_both_ways.hpp"

namespace {

struct InventoryEntry {
    std::string serial;
    std::string connected;
    std::string hostname;
    std::string ipAddress;
    std::string uptime;
    std::string model;
    std::string family;
    std::int64_t slotCount = 0;
    std::string tag;
    std::string swVersion;
    std::string appVersion;
    std::string avVersion;
    std::string deviceDictionaryVersion;
    std::string wildfireVersion;
    std::string threatVersion;
    std::string urlFilteringVersion;
    std::string logdbVersion;
    std::string vpnclientPackageVersion;
    std::string globalProtectClientPackageVersion;
    std::string haState;
    std::string haPeer;

    bool operator==(const InventoryEntry&) const = default;
};

struct InventoryAnswer {
    std::string status;
    std::vector<InventoryEntry> entries;

    bool operator==(const InventoryAnswer&) const = default;
};

const xml::Schema<InventoryAnswer>& inventorySchema() {
    using E = InventoryEntry;
    static const xml::Schema<InventoryAnswer> schema(
        "response", xml::Fields<InventoryAnswer>()
                        .attribute("status", &InventoryAnswer::status)
                        .list({"result", "devices", "entry"}, &InventoryAnswer::entries,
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
                                  .field({"ha", "peer", "serial"}, &E::haPeer)));
    return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = decodeBothWays(
        inventorySchema(), std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<InventoryEntry>& entries = decoded.record.entries;

    std::unordered_map<std::string, InventoryEntry> inventory;
    for (const InventoryEntry& entry : entries) inventory.insert_or_assign(entry.serial, entry);

    std::set<std::string> serials;
    for (const InventoryEntry& entry : entries) serials.insert(entry.serial);
    FUZZ_CHECK(inventory.size() == serials.size());
    for (const auto& [serial, entry] : inventory) {
        FUZZ_CHECK(serials.contains(serial));
        FUZZ_CHECK(entry.serial == serial);
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (serials.erase(entry->serial) > 0) FUZZ_CHECK(inventory.at(entry->serial) == *entry);
    }
    return 0;
}
