// The device inventory: every device that Panorama manages, keyed by serial number.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/arena_allocator.hpp"
#include "panorama/panoQuery.hpp"
#include "xml/schema.hpp"

// The installed versions of one device.
struct SummaryVersions {
    std::string Sw;
    std::string App;
    std::string Av;
    std::string DeviceDictionary;
    std::string WildfireVersion;
    std::string ThreatVersion;
    std::string URLFilteringVersion;
    std::string LogdbVersion;
    std::string VpnclientPackageVersion;
    std::string GlobalProtectClientPackageVersion;

    bool operator==(const SummaryVersions&) const = default;
};

// The high-availability state of one device and the serial number of its peer.
struct SummaryHa {
    std::string State;
    std::string Peer;

    bool operator==(const SummaryHa&) const = default;
};

// One managed device as the inventory reports it.
struct Summary {
    std::string Serial;
    bool Connected = false;
    std::string Hostname;
    std::string IpAddress;
    std::string Uptime;
    std::string Model;
    std::string Family;
    std::int64_t SlotCount = 0;
    std::string Tag;
    SummaryVersions Versions;
    SummaryHa Ha;

    bool operator==(const Summary&) const = default;
};

// The entries of a fleet-sized map live in an arena of the map's own (see the allocator).
using InventoryMap =
    std::unordered_map<std::string, Summary, std::hash<std::string>, std::equal_to<std::string>,
                       base::ArenaAllocator<std::pair<const std::string, Summary>>>;

// One <entry> of the inventory answer while it is decoded: the device, and the text of its
// connected flag, which becomes Summary::Connected once the entry has ended.
struct InventoryEntry : Summary {
    std::string connected;

    bool operator==(const InventoryEntry&) const = default;
};

// The inventory answer as it is decoded: each entry goes into the map as soon as it has
// ended, keyed by serial, a later entry replacing an earlier one; an entry with a value that
// does not decode is only named among the rejected entries.
struct InventoryAnswer : AnswerEnvelope {
    InventoryEntry entry;  // the entry being decoded
    InventoryMap devices;

    bool operator==(const InventoryAnswer&) const = default;
};

// How the inventory answer is decoded.
const xml::Schema<InventoryAnswer>& inventorySchema();

// Asks Panorama for the inventory. No map when the request failed or Panorama answered with
// an error; after a failed decoding, the devices decoded before the failure. An entry with a
// value that does not decode is left out, and the rest is read as usual. Failures are
// logged already.
boost::asio::awaitable<QueryResult<InventoryMap>> GetDevicesSummary(Panorama& pano,
                                                                    KeyRenewal& renewal);
