// The key generation answer through the XML decoder, with the schema the exporter uses for it.
//
// Property: one chunk and byte by byte agree (xml_both_ways.hpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "panorama/panoGetTokenKey.hpp"
#include "xml_both_ways.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decodeBothWays(keyAnswerSchema(), std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
