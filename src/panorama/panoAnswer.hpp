// The envelope around every XML API answer, as far as it tells an error answer apart:
// `<response status="error" code="403">` with Panorama's message in `result/msg` or in
// `msg/line`. Each answer record derives from AnswerEnvelope and declares these through
// withEnvelope, next to its own elements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/schema.hpp"

struct AnswerEnvelope {
    std::optional<std::string> status;  // absent when the root carries no status attribute
    std::string code;
    std::string resultMsg;  // result/msg
    std::string msgLine;    // msg/line
    // Entries left out because a value in them did not decode, one text each, naming the
    // entry (see the queries); collected here and logged once the answer has been read.
    std::vector<std::string> rejectedEntries;

    bool operator==(const AnswerEnvelope&) const = default;

    // True for an answer whose status says it is an error: anything but "success", the empty
    // text among them. An answer without a status is taken as it stands.
    bool isErrorAnswer() const { return status && *status != "success"; }

    // An error answer for a refused API key: Panorama answers so once a key has expired or
    // has been revoked.
    bool refusesKey() const { return isErrorAnswer() && code == "403"; }

    // Panorama's own words for an error answer, fit for one log line: its message, and its
    // code when it gave one, e.g. `"Invalid credentials." (code 403)`.
    std::string panoramaMessage() const;
};

// `fields` with the envelope's status, code and message declared; `R` derives from
// AnswerEnvelope.
template <class R>
xml::Fields<R> withEnvelope(xml::Fields<R> fields) {
    using Text = std::string R::*;
    using OptionalText = std::optional<std::string> R::*;
    fields.attribute("status", static_cast<OptionalText>(&AnswerEnvelope::status))
        .attribute("code", static_cast<Text>(&AnswerEnvelope::code))
        .field({"result", "msg"}, static_cast<Text>(&AnswerEnvelope::resultMsg))
        .field({"msg", "line"}, static_cast<Text>(&AnswerEnvelope::msgLine));
    return fields;
}

// The text for AnswerEnvelope::rejectedEntries of the entry of device `serial`, left out
// because a value in it did not decode; `consequence` says what that means for the device.
std::string rejectedEntry(std::string_view serial, std::string_view consequence,
                          const std::string& decoderText);

// The text of a failed decoding, with the HTTP status when it was not 200: a proxy's or a
// load balancer's error page then reads as what it is.
std::string decodingFailure(const std::string& decoderText, long httpStatus);
