// The key generation answer through the XML decoder, with the schema the exporter uses for it.
//
// Property: one chunk and byte by byte agree (xml_both_ways.hpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml_both_ways.hpp"

namespace {

struct KeyAnswer {
    std::string status;
    std::string key;

    bool operator==(const KeyAnswer&) const = default;
};

const xml::Schema<KeyAnswer>& keyAnswerSchema() {
    static const xml::Schema<KeyAnswer> schema("response",
                                               xml::Fields<KeyAnswer>()
                                                   .attribute("status", &KeyAnswer::status)
                                                   .field({"result", "key"}, &KeyAnswer::key));
    return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decodeBothWays(keyAnswerSchema(), std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
