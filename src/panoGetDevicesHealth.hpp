// The health figures of every managed device, keyed by device id (the serial number).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <unordered_map>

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
};

using HealthMap = std::unordered_map<std::string, Health>;

// Asks Panorama for the health figures. No map when the request or the decoding failed
// (already logged).
boost::asio::awaitable<std::optional<HealthMap>> GetDevicesHealth();
