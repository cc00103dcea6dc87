// The texts of the inventory that become figures: uptime and content versions.
//
// Properties: a figure is a whole, finite, non-negative number; an accepted uptime is given
// back by its canonical text ("D days, H:MM:SS"); an accepted content version holds only
// digits around one separator, and its figure is the number before that separator.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "collect/deviceTexts.hpp"

namespace {

void checkFigure(const std::optional<double>& figure) {
    if (!figure) return;
    FUZZ_CHECK(std::isfinite(*figure));
    FUZZ_CHECK(*figure >= 0);
    FUZZ_CHECK(std::floor(*figure) == *figure);
}

std::string canonicalUptime(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%llu days, %llu:%02llu:%02llu",
                  static_cast<unsigned long long>(whole / 86400),
                  static_cast<unsigned long long>(whole / 3600 % 24),
                  static_cast<unsigned long long>(whole / 60 % 60),
                  static_cast<unsigned long long>(whole % 60));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto uptime = parseUptimeSeconds(text);
    checkFigure(uptime);
    if (uptime) FUZZ_CHECK(parseUptimeSeconds(canonicalUptime(*uptime)) == uptime);

    const auto release = parseContentRelease(text);
    checkFigure(release);
    if (release) {
        const auto separator = text.find_first_of("-.");
        FUZZ_CHECK(separator != std::string_view::npos && separator > 0);
        FUZZ_CHECK(text.find_first_not_of("0123456789") == separator);
        FUZZ_CHECK(text.find_first_not_of("0123456789", separator + 1) == std::string_view::npos);
        FUZZ_CHECK(std::stod(std::string(text.substr(0, separator))) == *release);
    }
    return 0;
}
