// The health answer (show monitoring health device all) through the exporter's own schema.
//
// Properties: one chunk and byte by byte agree (xml_both_ways.hpp); every figure that enters a
// record is a finite number, as the decoder refuses any other number text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "panorama/panoGetDevicesHealth.hpp"
#include "xml_both_ways.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded =
        decodeBothWays(healthSchema(), std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [deviceId, entry] : decoded.record.devices) {
        for (const double figure :
             {entry.Throughput, entry.Cps, entry.Sessions, entry.DataCPUPercent,
              entry.ManagementCPUPercent, entry.ManagementMEMPercent, entry.LoggingRate,
              entry.FansUp, entry.FansTotal, entry.PowerUp, entry.PowerTotal, entry.PortUp,
              entry.PortTotal}) {
            FUZZ_CHECK(std::isfinite(figure));
        }
    }
    return 0;
}
