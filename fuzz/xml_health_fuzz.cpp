// The health answer (show monitoring health device all) through the XML decoder, with the
// schema the exporter uses for it.
//
// Properties: one chunk and byte by byte agree (xml_both_ways.hpp); every figure that enters a
// record is a finite number, as the decoder refuses any other number text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "xml_both_ways.hpp"

namespace {

struct HealthEntry {
    std::string deviceId;
    std::string hostname;
    std::string model;
    double throughput = 0;
    double cps = 0;
    double sessions = 0;
    double dataCpuPercent = 0;
    double managementCpuPercent = 0;
    double managementMemPercent = 0;
    double loggingRate = 0;
    double fansUp = 0;
    double fansTotal = 0;
    double powerUp = 0;
    double powerTotal = 0;
    double portUp = 0;
    double portTotal = 0;

    bool operator==(const HealthEntry&) const = default;

    std::vector<double> figures() const {
        return {throughput,           cps,         sessions, dataCpuPercent, managementCpuPercent,
                managementMemPercent, loggingRate, fansUp,   fansTotal,      powerUp,
                powerTotal,           portUp,      portTotal};
    }
};

struct HealthAnswer {
    std::string status;
    std::vector<HealthEntry> entries;

    bool operator==(const HealthAnswer&) const = default;
};

const xml::Schema<HealthAnswer>& healthSchema() {
    using E = HealthEntry;
    static const xml::Schema<HealthAnswer> schema(
        "response", xml::Fields<HealthAnswer>()
                        .attribute("status", &HealthAnswer::status)
                        .list({"result", "entry"}, &HealthAnswer::entries,
                              xml::Fields<E>()
                                  .field({"device-id"}, &E::deviceId)
                                  .field({"hostname"}, &E::hostname)
                                  .field({"model"}, &E::model)
                                  .field({"throughput"}, &E::throughput)
                                  .field({"cps"}, &E::cps)
                                  .field({"sessions"}, &E::sessions)
                                  .field({"dp-cpu"}, &E::dataCpuPercent)
                                  .field({"mp-cpu"}, &E::managementCpuPercent)
                                  .field({"mp-mem"}, &E::managementMemPercent)
                                  .field({"logging-rate"}, &E::loggingRate)
                                  .field({"fan-up"}, &E::fansUp)
                                  .field({"fan-total"}, &E::fansTotal)
                                  .field({"power-up"}, &E::powerUp)
                                  .field({"power-total"}, &E::powerTotal)
                                  .field({"port-up"}, &E::portUp)
                                  .field({"port-total"}, &E::portTotal)));
    return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded =
        decodeBothWays(healthSchema(), std::string_view(reinterpret_cast<const char*>(data), size));
    for (const HealthEntry& entry : decoded.record.entries) {
        for (const double figure : entry.figures()) FUZZ_CHECK(std::isfinite(figure));
    }
    return 0;
}
