// Content negotiation for the metrics endpoint: the exposition format from the Accept
// header and gzip compression from the Accept-Encoding header.
#pragma once

#include <string_view>

namespace metrics {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The format for an Accept header value. Media ranges are tried in order of falling
// quality value ("q", 1 when absent, 0 when unreadable); ranges of equal quality keep
// their order in the header. The first range naming an offered format decides; wildcards
// and OpenMetrics name none. Text 0.0.4 when nothing matches or the header is empty.
Format negotiateFormat(std::string_view accept);

// The Content-Type value announcing the format.
std::string_view contentType(Format format);

// Whether an Accept-Encoding value asks for gzip: some comma-separated element, stripped
// of white space, is exactly "gzip" or begins with "gzip;" (its quality value is ignored).
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace metrics
