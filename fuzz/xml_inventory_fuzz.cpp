// The inventory answer (show devices all) through the exporter's own schema and map building.
//
// Properties: one chunk and byte by byte agree (xml_both_ways.hpp); the inventory map agrees
// with the same document decoded as a plain list of entries, every value kept as text. When no
// entry was rejected, every listed slot-count reads as an integer and the map holds exactly the
// listed serials, each with the last entry of that serial. An entry is rejected for a
// slot-count that does not read as one (the list keeps only the last occurrence of it, so then
// only the weaker property holds: the map's serials are listed ones and a rejected entry is
// never stored).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check.hpp"
#include "panorama/panoGetDevicesSummary.hpp"
#include "xml/number.hpp"
#include "xml_both_ways.hpp"

namespace {

struct ListedEntry {
    std::string serial;
    std::string connected;
    std::string hostname;
    std::string slotCount;
    std::string swVersion;
    std::string haPeer;
};

struct EntryList {
    std::vector<ListedEntry> entries;
};

const xml::Schema<EntryList>& entryListSchema() {
    static const xml::Schema<EntryList> schema(
        "response",
        xml::Fields<EntryList>().list({"result", "devices", "entry"}, &EntryList::entries,
                                      xml::Fields<ListedEntry>()
                                          .field({"serial"}, &ListedEntry::serial)
                                          .field({"connected"}, &ListedEntry::connected)
                                          .field({"hostname"}, &ListedEntry::hostname)
                                          .field({"slot-count"}, &ListedEntry::slotCount)
                                          .field({"sw-version"}, &ListedEntry::swVersion)
                                          .field({"ha", "peer", "serial"}, &ListedEntry::haPeer)));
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

    std::map<std::string, const ListedEntry*> lastOfSerial;
    for (const ListedEntry& entry : list.entries) lastOfSerial[entry.serial] = &entry;
    FUZZ_CHECK(decoded.record.rejectedEntries.size() <= list.entries.size());
    for (const auto& [serial, device] : inventory) {
        FUZZ_CHECK(lastOfSerial.contains(serial) && device.Serial == serial);
    }
    if (!decoded.record.rejectedEntries.empty()) return 0;

    FUZZ_CHECK(inventory.size() == lastOfSerial.size());
    for (const auto& [serial, entry] : lastOfSerial) {
        const auto slotCount = xml::decodeInteger(entry->slotCount);
        FUZZ_CHECK(slotCount.ok());
        const Summary& device = inventory.at(serial);
        FUZZ_CHECK(device.Hostname == entry->hostname && device.SlotCount == slotCount.value());
        FUZZ_CHECK(device.Connected == (entry->connected == "yes"));
        FUZZ_CHECK(device.Versions.Sw == entry->swVersion && device.Ha.Peer == entry->haPeer);
    }
    return 0;
}
