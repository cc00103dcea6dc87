// Percent-encoding of query values for Panorama request URLs.
//
// Properties: the output holds only ASCII letters, digits, "-._~" and "%XX" with upper-case
// hex digits; every byte that is not one of those unreserved characters is escaped; and
// decoding the escapes gives back the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "panorama/panoBaseRequest.hpp"

namespace {

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string escaped = queryEscape(value);

    std::string decoded;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            FUZZ_CHECK(isUnreserved(escaped[i]));
            decoded += escaped[i];
            continue;
        }
        FUZZ_CHECK(i + 2 < escaped.size());
        const int high = upperHexValue(escaped[i + 1]);
        const int low = upperHexValue(escaped[i + 2]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        const char byte = static_cast<char>(high * 16 + low);
        FUZZ_CHECK(!isUnreserved(byte));
        decoded += byte;
        i += 2;
    }
    FUZZ_CHECK(decoded == value);
    return 0;
}
