#include "metrics/protobuf_format.hpp"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <cstdlib>

namespace metrics {
namespace {

namespace pb = io::prometheus::client;

pb::MetricType protoType(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return pb::COUNTER;
        case MetricType::Gauge:
            return pb::GAUGE;
        case MetricType::Untyped:
            return pb::UNTYPED;
    }
    std::abort();
}

// A family of thousands of samples becomes tens of thousands of small messages; an arena
// turns their allocations into a few large blocks freed at once.
template <class Encode>
void withMessage(const Family& family, Encode encode) {
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
    toMetricFamily(family, *message);
    encode(*message);
}

void appendTextForm(std::string& out, const pb::MetricFamily& message, bool singleLine) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(singleLine);
    std::string text;
    printer.PrintToString(message, &text);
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

void appendDelimitedFamily(std::string& out, const Family& family) {
    withMessage(family, [&out](const pb::MetricFamily& message) {
        const std::size_t size = message.ByteSizeLong();
        const auto size32 = static_cast<std::uint32_t>(size);
        const std::size_t prefix = google::protobuf::io::CodedOutputStream::VarintSize32(size32);
        const std::size_t start = out.size();
        out.resize(start + prefix + size);
        auto* target = reinterpret_cast<std::uint8_t*>(out.data() + start);
        target = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(size32, target);
        message.SerializeWithCachedSizesToArray(target);
    });
}

void appendProtoTextFamily(std::string& out, const Family& family) {
    withMessage(family,
                [&out](const pb::MetricFamily& message) { appendTextForm(out, message, false); });
}

void appendProtoCompactTextFamily(std::string& out, const Family& family) {
    withMessage(family,
                [&out](const pb::MetricFamily& message) { appendTextForm(out, message, true); });
}

}  // namespace metrics
