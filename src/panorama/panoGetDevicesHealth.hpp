// The health figures of every managed device, keyed by device id (the serial number).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/arena_allocator.hpp"
#include "panorama/panoQuery.hpp"
#include "xml/schema.hpp"

// One managed device's health figures, as Panorama writes them.
struct Health {
    std::string Hostname;
    std::string Model;
    double Throughput = 0;  // kilobits
    double Cps = 0;
    double Sessions = 0;
    double DataCPUPercent = 0;
    double ManagementCPUPercent = 0;
    double ManagementMEMPercent = 0;
    double LoggingRate = 0;
    double FansUp = 0;
    double FansTotal = 0;
    double PowerUp = 0;
    double PowerTotal = 0;
    double PortUp = 0;
    double PortTotal = 0;

    bool operator==(const Health&) const = default;
};

// The entries of a fleet-sized map live in an arena of the map's own (see the allocator).
using HealthMap =
    std::unordered_map<std::string, Health, std::hash<std::string>, std::equal_to<std::string>,
                       base::ArenaAllocator<std::pair<const std::string, Health>>>;

// One <entry> of the health answer: the figures and the device id they belong to.
struct HealthEntry : Health {
    std::string deviceId;

    bool operator==(const HealthEntry&) const = default;
};

// The health answer as it is decoded: each entry goes into the map as soon as it has ended,
// keyed by device id, a later entry replacing an earlier one; an entry with a value that does
// not decode is only named among the rejected entries.
struct HealthAnswer : AnswerEnvelope {
    HealthEntry entry;  // the entry being decoded
    HealthMap devices;

    bool operator==(const HealthAnswer&) const = default;
};

// How the health answer is decoded.
const xml::Schema<HealthAnswer>& healthSchema();

// Asks Panorama for the health figures. No map when the request or the decoding failed or
// Panorama answered with an error. An entry with a value that does not decode is left out
// (its device reports zeros), and the rest is read as usual. Failures are logged already.
boost::asio::awaitable<QueryResult<HealthMap>> GetDevicesHealth(Panorama& pano,
                                                                KeyRenewal& renewal);
