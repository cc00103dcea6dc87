// The inventory answer (show devices all) through the exporter's own schema and map building.
//
// Properties: one chunk and byte by byte agree (xml_both_ways.hpp); the inventory map equals
// the one built from the same document decoded as a plain list of entries: exactly the
// decoded serials as its keys, each holding the last entry of that serial.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "panoGetDevicesSummary.hpp"
#include "xml_both_ways.hpp"

namespace {

struct EntryList {
    std::vector<InventoryEntry> entries;
};

const xml::Schema<EntryList>& entryListSchema() {
    static const xml::Schema<EntryList> schema(
        "response", xml::Fields<EntryList>().list({"result", "devices", "entry"},
                                                  &EntryList::entries, inventoryEntryFields()));
    return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const auto decoded = decodeBothWays(inventorySchema(), document);
    const InventoryMap& inventory = decoded.record.devices;

    EntryList list;
    const auto listed = xml::decode(entryListSchema(), document, list);
    FUZZ_CHECK(listed.ok() == decoded.outcome.ok());
    const std::vector<InventoryEntry>& entries = list.entries;

    std::set<std::string> serials;
    for (const InventoryEntry& entry : entries) serials.insert(entry.serial);
    FUZZ_CHECK(inventory.size() == serials.size());
    for (const auto& [serial, device] : inventory) {
        FUZZ_CHECK(serials.contains(serial));
        FUZZ_CHECK(device.Serial == serial);
    }
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (serials.erase(entry->serial) == 0) continue;
        const Summary& device = inventory.at(entry->serial);
        FUZZ_CHECK(device.Hostname == entry->hostname && device.SlotCount == entry->slotCount);
        FUZZ_CHECK(device.Connected == (entry->connected == "yes"));
        FUZZ_CHECK(device.Versions.Sw == entry->swVersion && device.Ha.Peer == entry->haPeer);
    }
    return 0;
}
