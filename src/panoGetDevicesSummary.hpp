// The device inventory: every device that Panorama manages, keyed by serial number.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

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
};

// The high-availability state of one device and the serial number of its peer.
struct SummaryHa {
    std::string State;
    std::string Peer;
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
};

using InventoryMap = std::unordered_map<std::string, Summary>;

// Asks Panorama for the inventory. No map when the request failed (already logged); after
// a failed decoding, the devices decoded before the failure.
boost::asio::awaitable<std::optional<InventoryMap>> GetDevicesSummary();
