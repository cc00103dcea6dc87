// The inventory answer (show devices all) through the exporter's own schema and map building.
//
// Properties: one chunk and byte by byte agree (xml_both_ways.hpp); the inventory map has
// exactly the decoded serials as its keys, each holding the last entry of that serial.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "panoGetDevicesSummary.hpp"
#include "xml_both_ways.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = decodeBothWays(
        inventorySchema(), std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<InventoryEntry>& entries = decoded.record.entries;

    const InventoryMap inventory = inventoryFromAnswer(InventoryAnswer(decoded.record));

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
