// Content negotiation on arbitrary Accept and Accept-Encoding values.
//
// Properties: the negotiated format always has a Content-Type; whether gzip is accepted
// agrees with a plain reading of the header (some comma-separated element, stripped of blanks
// and tabs, is "gzip" or starts with "gzip;").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "metrics/negotiation.hpp"

namespace {

bool plainGzipReading(std::string_view value) {
    for (;;) {
        const std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
            element.remove_prefix(1);
        }
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
            element.remove_suffix(1);
        }
        if (element == "gzip" || element.starts_with("gzip;")) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(!metrics::contentType(metrics::negotiateFormat(value)).empty());
    FUZZ_CHECK(metrics::acceptsGzip(value) == plainGzipReading(value));
    return 0;
}
