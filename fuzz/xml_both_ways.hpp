// Decoding one document in two ways, in a single chunk and byte by byte, for the XML fuzz
// targets. The decoder promises an outcome that does not depend on the chunking, so both ways
// must agree on success, on the error text and on the record (compared with its operator==).
#pragma once

#include <string_view>

#include "check.hpp"
#include "xml/decoder.hpp"

template <class T>
struct DecodedBothWays {
    T record;
    base::Result<void> outcome;
};

template <class T>
DecodedBothWays<T> decodeBothWays(const xml::Schema<T>& schema, std::string_view document) {
    DecodedBothWays<T> whole;
    whole.outcome = xml::decode(schema, document, whole.record);

    T byByte;
    xml::Decoder<T> decoder(schema, byByte);
    for (std::size_t i = 0; i < document.size(); ++i) decoder.feed(document.substr(i, 1));
    const base::Result<void> byByteOutcome = decoder.finish();

    FUZZ_CHECK(whole.outcome.ok() == byByteOutcome.ok());
    if (!whole.outcome.ok()) {
        FUZZ_CHECK(!whole.outcome.error().text.empty());
        FUZZ_CHECK(whole.outcome.error().text == byByteOutcome.error().text);
    }
    FUZZ_CHECK(whole.record == byByte);
    return whole;
}
