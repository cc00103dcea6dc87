// The Prometheus exposition format in Protocol Buffers: one io.prometheus.client.MetricFamily
// message per family, written length-delimited, in the text format or in the one-line
// (compact) text format. Appends to a caller-owned buffer.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>
#include <string>

#include "io/prometheus/client/metrics.pb.h"
#include "metrics/model.hpp"

namespace metrics {

// Fills `message` (cleared first) with the family's name, help, type and samples.
void toMetricFamily(const Family& family, io::prometheus::client::MetricFamily& message);

// Appends the message's length as a varint, then the message. The wire format is written
// directly, field for field as the generated classes serialize it, without building the
// message first.
void appendDelimitedFamily(std::pmr::string& out, const Family& family);

// The same in two steps, so that a large family need not be encoded whole: the length of
// the whole message and the fields before the samples, then `metrics`, samples of
// `family`. The message is complete once every sample of the family has been appended,
// in order.
void appendDelimitedHeader(std::pmr::string& out, const Family& family);
void appendDelimitedMetrics(std::pmr::string& out, const Family& family,
                            std::span<const Metric> metrics);

// Appends the message in the Protocol Buffers text format, then a newline.
void appendProtoTextFamily(std::pmr::string& out, const Family& family);

// Appends the message in the one-line Protocol Buffers text format, then a newline.
void appendProtoCompactTextFamily(std::pmr::string& out, const Family& family);

}  // namespace metrics
