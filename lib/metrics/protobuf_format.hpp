// The Prometheus exposition format in Protocol Buffers: one io.prometheus.client.MetricFamily
// message per family, written length-delimited, in the text format or in the one-line
// (compact) text format. Appends to a caller-owned buffer.
#pragma once

#include <string>

#include "io/prometheus/client/metrics.pb.h"
#include "metrics/model.hpp"

namespace metrics {

// Fills `message` (cleared first) with the family's name, help, type and samples.
void toMetricFamily(const Family& family, io::prometheus::client::MetricFamily& message);

// Appends the message's length as a varint, then the message.
void appendDelimitedFamily(std::string& out, const Family& family);

// Appends the message in the Protocol Buffers text format, then a newline.
void appendProtoTextFamily(std::string& out, const Family& family);

// Appends the message in the one-line Protocol Buffers text format, then a newline.
void appendProtoCompactTextFamily(std::string& out, const Family& family);

}  // namespace metrics
