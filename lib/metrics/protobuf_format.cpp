#include "metrics/protobuf_format.hpp"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <cstdlib>

namespace metrics {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

pb::MetricType protoType(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return pb::COUNTER;
        case MetricType::Gauge:
            return pb::GAUGE;
        case MetricType::Untyped:
            return pb::UNTYPED;
    }
    std::abort();  // a value outside the enumeration: every enumerator returns above
}

// The Metric field that holds a sample's value for a family of this type.
int valueField(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return pb::Metric::kCounterFieldNumber;
        case MetricType::Gauge:
            return pb::Metric::kGaugeFieldNumber;
        case MetricType::Untyped:
            return pb::Metric::kUntypedFieldNumber;
    }
    std::abort();  // a value outside the enumeration: every enumerator returns above
}

// Field numbers and wire types of this schema fit a one-byte tag.
constexpr std::size_t kTagSize = 1;

std::size_t varintSize(std::size_t value) {
    return CodedOutputStream::VarintSize32(static_cast<std::uint32_t>(value));
}

// A length-delimited field of `size` bytes, with its tag and length.
std::size_t fieldSize(std::size_t size) {
    return kTagSize + varintSize(size) + size;
}

std::size_t labelPairSize(const LabelPair& label) {
    return fieldSize(label.name.size()) + fieldSize(label.value.size());
}

// The Gauge, Counter or Untyped message: its one double field.
constexpr std::size_t kValueMessageSize = kTagSize + WireFormatLite::kDoubleSize;

std::size_t metricSize(const Metric& metric) {
    std::size_t size = fieldSize(kValueMessageSize);
    for (const LabelPair& label : metric.labels) size += fieldSize(labelPairSize(label));
    return size;
}

// The fields before the repeated metric field: name, help and type, which the encoders of
// the generated classes always write once set, empty or zero as they may be.
std::size_t headerFieldsSize(const Family& family) {
    return fieldSize(family.name.size()) + fieldSize(family.help.size()) + kTagSize +
           varintSize(static_cast<std::size_t>(protoType(family.type)));
}

std::size_t messageSize(const Family& family) {
    std::size_t size = headerFieldsSize(family);
    for (const Metric& metric : family.metrics) size += fieldSize(metricSize(metric));
    return size;
}

std::uint8_t* writeLengthDelimitedTag(int field, std::size_t size, std::uint8_t* target) {
    target =
        WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, target);
    return CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(size), target);
}

std::uint8_t* writeBytes(int field, std::string_view bytes, std::uint8_t* target) {
    target = writeLengthDelimitedTag(field, bytes.size(), target);
    // An empty view may have no data at all, which memcpy must not be handed.
    if (bytes.empty()) return target;
    return CodedOutputStream::WriteRawToArray(bytes.data(), static_cast<int>(bytes.size()), target);
}

std::uint8_t* writeMetric(const Metric& metric, int valueField, std::uint8_t* target) {
    target =
        writeLengthDelimitedTag(pb::MetricFamily::kMetricFieldNumber, metricSize(metric), target);
    for (const LabelPair& label : metric.labels) {
        target =
            writeLengthDelimitedTag(pb::Metric::kLabelFieldNumber, labelPairSize(label), target);
        target = writeBytes(pb::LabelPair::kNameFieldNumber, label.name, target);
        target = writeBytes(pb::LabelPair::kValueFieldNumber, label.value, target);
    }
    target = writeLengthDelimitedTag(valueField, kValueMessageSize, target);
    return WireFormatLite::WriteDoubleToArray(pb::Gauge::kValueFieldNumber, metric.value, target);
}

// Makes room for `size` more bytes at the end of `out` and returns where they start.
std::uint8_t* extend(std::pmr::string& out, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + size);
    return reinterpret_cast<std::uint8_t*>(out.data() + start);
}

// The text forms are printed from a message; a family of thousands of samples becomes tens
// of thousands of small messages, which an arena turns into a few large blocks freed at once.
void appendTextForm(std::pmr::string& out, const Family& family, bool singleLine) {
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
    toMetricFamily(family, *message);
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(singleLine);
    std::string text;
    printer.PrintToString(*message, &text);
    // The one-line form ends in a blank separator; the line ends with the newline instead.
    if (singleLine && !text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
}

}  // namespace

void toMetricFamily(const Family& family, pb::MetricFamily& message) {
    message.Clear();
    message.set_name(family.name.data(), family.name.size());
    message.set_help(family.help.data(), family.help.size());
    message.set_type(protoType(family.type));
    message.mutable_metric()->Reserve(static_cast<int>(family.metrics.size()));
    for (const Metric& metric : family.metrics) {
        pb::Metric* out = message.add_metric();
        for (const LabelPair& label : metric.labels) {
            pb::LabelPair* pair = out->add_label();
            pair->set_name(label.name.data(), label.name.size());
            pair->set_value(label.value.data(), label.value.size());
        }
        switch (family.type) {
            case MetricType::Counter:
                out->mutable_counter()->set_value(metric.value);
                break;
            case MetricType::Gauge:
                out->mutable_gauge()->set_value(metric.value);
                break;
            case MetricType::Untyped:
                out->mutable_untyped()->set_value(metric.value);
                break;
        }
    }
}

void appendDelimitedHeader(std::pmr::string& out, const Family& family) {
    const std::size_t size = messageSize(family);
    std::uint8_t* target = extend(out, varintSize(size) + headerFieldsSize(family));
    target = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(size), target);
    target = writeBytes(pb::MetricFamily::kNameFieldNumber, family.name, target);
    target = writeBytes(pb::MetricFamily::kHelpFieldNumber, family.help, target);
    WireFormatLite::WriteEnumToArray(pb::MetricFamily::kTypeFieldNumber, protoType(family.type),
                                     target);
}

void appendDelimitedMetrics(std::pmr::string& out, const Family& family,
                            std::span<const Metric> metrics) {
    std::size_t size = 0;
    for (const Metric& metric : metrics) size += fieldSize(metricSize(metric));
    std::uint8_t* target = extend(out, size);
    const int field = valueField(family.type);
    for (const Metric& metric : metrics) target = writeMetric(metric, field, target);
}

void appendDelimitedFamily(std::pmr::string& out, const Family& family) {
    appendDelimitedHeader(out, family);
    appendDelimitedMetrics(out, family, family.metrics);
}

void appendProtoTextFamily(std::pmr::string& out, const Family& family) {
    appendTextForm(out, family, false);
}

void appendProtoCompactTextFamily(std::pmr::string& out, const Family& family) {
    appendTextForm(out, family, true);
}

}  // namespace metrics
