/*
 * Picks the exposition format and gzip use for a metrics answer from HTTP header values.
 * negotiateFormat splits Accept on commas with forEachElement, parses each element into a
 * MediaRange (splitting again on semicolons), orders the ranges by quality and returns the first
 * that offeredFormat maps to a Format. acceptsGzip scans Accept-Encoding the same way, and
 * contentType gives the header text for each Format. No state is kept between calls.
 */
#include "metrics/negotiation.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/trim.hpp"

namespace metrics {
namespace {

using base::trimBlanks;

// Calls `each` with every comma-separated element of a header value, untrimmed.
template <class Each>
void forEachElement(std::string_view value, char separator, Each each) {
    // Every element is passed on, empty ones included: an empty value yields one empty element and
    // "a,,b" yields three, so callers must accept empty text.
    while (true) {
        const auto end = value.find(separator);
        each(value.substr(0, end));
        if (end == std::string_view::npos) return;
        value.remove_prefix(end + 1);
    }
}

// The parameters of a media range that decide the format; others are skipped.
struct MediaRange {
    std::string_view type;  // "type/subtype"
    std::string_view version;
    std::string_view proto;
    std::string_view encoding;
    double quality = 1;
};

MediaRange parseMediaRange(std::string_view text) {
    MediaRange range;
    bool first = true;
    // The first element is the type/subtype whatever it holds; later ones are name=value
    // parameters trimmed on both sides of '=', and parts without '=' are dropped. Names and values
    // are compared exactly, so case matters.
    forEachElement(text, ';', [&](std::string_view part) {
        if (first) {
            range.type = trimBlanks(part);
            first = false;
            return;
        }
        const auto equals = part.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view name = trimBlanks(part.substr(0, equals));
        const std::string_view value = trimBlanks(part.substr(equals + 1));
        if (name == "q") {
            double quality = 0;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), quality);
            // The whole value must parse: "0.5" gives 0.5, while "high" or "0.5x" give 0, which
            // sorts below every range without q.
            range.quality = ec == std::errc{} && end == value.data() + value.size() ? quality : 0;
        } else if (name == "version") {
            range.version = value;
        } else if (name == "proto") {
            range.proto = value;
        } else if (name == "encoding") {
            range.encoding = value;
        }
    });
    return range;
}

// The format a media range names, if any.
std::optional<Format> offeredFormat(const MediaRange& range) {
    // Protobuf needs both the exact proto and one of three encodings; a protobuf range lacking
    // either names nothing rather than falling back to text.
    if (range.type == "application/vnd.google.protobuf" &&
        range.proto == "io.prometheus.client.MetricFamily") {
        if (range.encoding == "delimited") return Format::ProtoDelimited;
        if (range.encoding == "text") return Format::ProtoText;
        if (range.encoding == "compact-text") return Format::ProtoCompactText;
        return std::nullopt;
    }
    // A version of "0.0.3" names nothing, so a later range can still win.
    if (range.type == "text/plain" && (range.version.empty() || range.version == "0.0.4")) {
        return Format::Text;
    }
    return std::nullopt;
}

}  // namespace

Format negotiateFormat(std::string_view accept) {
    std::vector<MediaRange> ranges;
    forEachElement(accept, ',', [&ranges](std::string_view element) {
        ranges.push_back(parseMediaRange(element));
    });
    // stable_sort keeps header order among equal qualities; "text/plain;q=0.2, protobuf…" puts the
    // protobuf range (q 1) first.
    std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
        return a.quality > b.quality;
    });
    for (const MediaRange& range : ranges) {
        if (const auto format = offeredFormat(range)) return *format;
    }
    // Also reached for an empty header, whose single empty range names no format.
    return Format::Text;
}

std::string_view contentType(Format format) {
    switch (format) {
        case Format::Text:
            return "text/plain; version=0.0.4; charset=utf-8";
        case Format::ProtoDelimited:
            return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                   "encoding=delimited";
        case Format::ProtoText:
            return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                   "encoding=text";
        case Format::ProtoCompactText:
            return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                   "encoding=compact-text";
    }
    std::abort();  // a value outside the enumeration: every enumerator returns above
}

bool acceptsGzip(std::string_view acceptEncoding) {
    bool gzip = false;
    forEachElement(acceptEncoding, ',', [&gzip](std::string_view element) {
        element = trimBlanks(element);
        // Elements are trimmed but not lowercased, so "GZIP" is refused, and a blank before ';'
        // defeats the prefix test.
        if (element == "gzip" || element.starts_with("gzip;")) gzip = true;
    });
    return gzip;
}

}  // namespace metrics
