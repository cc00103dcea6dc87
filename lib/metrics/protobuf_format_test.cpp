/*
 * Checks the Protocol Buffers writers against protobuf's own classes. Length-delimited output is
 * decoded back and compared with messages parsed from hand-written text. It is also compared byte
 * for byte with what the generated classes serialize from a message filled by toMetricFamily, both
 * written whole and as header plus slices after existing bytes. FamilyTable builds families that
 * reach the edges of the encoding and owns the storage they only refer to. The text forms are
 * checked against literal output.
 */
#include "metrics/protobuf_format.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace metrics {
namespace {

namespace pb = io::prometheus::client;

// Static because the samples are built from these label arrays and must stay valid after the
// function returns; every call hands back the same families, in the order of kExpectedMessages.
const std::vector<Family>& sampleFamilies() {
    static const LabelPair fw1[] = {{"hostname", "fw1"}, {"serial", "0001"}};
    static const LabelPair fw2[] = {{"hostname", "fw2"}, {"serial", "0002"}};
    static const LabelPair ok[] = {{"code", "200"}};
    // runtime_info has an empty help text and a sample with an empty label set, so the decoding
    // also covers an empty string field and a metric without label fields.
    static const std::vector<Family> families = {
        {"panos_device_cps", "Connections per second.", MetricType::Gauge, {{fw1, 42.5}, {fw2, 0}}},
        {"promhttp_metric_handler_requests_total",
         "Total number of scrapes by HTTP status code.",
         MetricType::Counter,
         {{ok, 7}}},
        {"runtime_info", "", MetricType::Untyped, {{{}, 1}}},
    };
    return families;
}

// The messages sampleFamilies() must become, written independently of the encoder.
const char* const kExpectedMessages[] = {
    R"(name: "panos_device_cps" help: "Connections per second." type: GAUGE
       metric { label { name: "hostname" value: "fw1" } label { name: "serial" value: "0001" }
                gauge { value: 42.5 } }
       metric { label { name: "hostname" value: "fw2" } label { name: "serial" value: "0002" }
                gauge { value: 0 } })",
    R"(name: "promhttp_metric_handler_requests_total"
       help: "Total number of scrapes by HTTP status code." type: COUNTER
       metric { label { name: "code" value: "200" } counter { value: 7 } })",
    R"(name: "runtime_info" help: "" type: UNTYPED metric { untyped { value: 1 } })",
};

pb::MetricFamily expectedMessage(std::size_t index) {
    pb::MetricFamily message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kExpectedMessages[index], &message));
    return message;
}

TEST(ProtobufFormat, DelimitedMessagesDecodeBackToTheFamilies) {
    std::pmr::string out;
    for (const Family& family : sampleFamilies()) appendDelimitedFamily(out, family);

    // All families share one buffer and are read back in turn, so a length prefix that is off by
    // even one byte misframes every later message.
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(out.data()),
                                                 static_cast<int>(out.size()));
    for (std::size_t i = 0; i < sampleFamilies().size(); ++i) {
        pb::MetricFamily decoded;
        bool cleanEof = false;
        ASSERT_TRUE(
            google::protobuf::util::ParseDelimitedFromCodedStream(&decoded, &input, &cleanEof));
        // A field-by-field comparison, blind to the order in which fields were written; the byte
        // comparison in the next test covers order.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, expectedMessage(i)))
            << decoded.DebugString();
    }
    // Bytes left over after the last message fail here even if every message decoded.
    EXPECT_TRUE(input.ExpectAtEnd());
}

// The delimited message as the generated classes write it from a filled message object.
std::string referenceEncoding(const Family& family) {
    // The generated classes compute the sizes and write the fields themselves, so this is the
    // byte-exact expectation for the hand-written encoder.
    pb::MetricFamily message;
    toMetricFamily(family, message);
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    EXPECT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &stream));
    return out;
}

// Families whose fields take every size of length prefix and every kind of value.
class FamilyTable {
  public:
    // Length prefixes of every size: an empty field takes one byte, the 200-byte name and the
    // 300-byte label value take two (from 128 up), and the 20000-byte help takes three (from 16384
    // up).
    FamilyTable() {
        const double inf = std::numeric_limits<double>::infinity();
        const std::string_view longValue = keep(std::string(300, 'v'));
        // -0.0 equals 0 as a number but keeps its sign bit, which only a byte comparison sees; the
        // next family has no samples, so only its header is written and the slicing loop below
        // never runs.
        add("no_labels", "", MetricType::Untyped, {{{}, -0.0}});
        add("", "Empty name; a fault elsewhere, written as given.", MetricType::Gauge, {});
        add(keep(std::string(200, 'n')), keep(std::string(20000, 'h')), MetricType::Counter,
            {{labels({{"l", longValue}}), inf}});
        // NaN never equals itself, so it can be checked only as bytes; 5e-324 is the smallest
        // positive subnormal and the last value the largest finite double; the empty label value
        // takes the early return in writeBytes.
        add("special_values", "NaN and infinities.", MetricType::Gauge,
            {{labels({{"k", "a"}}), std::nan("")},
             {labels({{"k", "b"}}), -inf},
             {labels({{"k", "c"}}), 5e-324},
             {labels({{"k", ""}}), 1.7976931348623157e308}});
        // Non-ASCII text, a backslash, quotes and newlines must reach the wire as the same raw
        // bytes in both encodings.
        add("unicode", "Grüße \\ \"quoted\"\n", MetricType::Counter,
            {{labels({{"hostname", "ファイアウォール"}, {"model", "\n"}}), 12}});
        std::vector<Metric> many;
        for (int i = 0; i < 3000; ++i) {
            many.push_back(Metric{labels({{"hostname", keep("fw-" + std::to_string(i))},
                                          {"model", "PA-3220"},
                                          {"panorama_server", "10.0.0.5"},
                                          {"serial", keep(std::to_string(13000000000 + i))},
                                          {"sw_version", "10.1.3"}}),
                                  i * 1.5});
        }
        add("panos_device_sessions", "Active sessions.", MetricType::Gauge, std::move(many));
    }

    std::deque<Family> families;

  private:
    void add(std::string_view name, std::string_view help, MetricType type,
             std::vector<Metric> metrics) {
        Family& family = families.emplace_back();
        family.name = name;
        family.help = help;
        family.type = type;
        family.metrics.assign(metrics.begin(), metrics.end());
    }
    // Stores the label set and hands out only a span to it; growing a deque at its end never moves
    // its existing elements, so spans handed out earlier stay valid.
    std::span<const LabelPair> labels(std::vector<LabelPair> pairs) {
        return labelSets_.emplace_back(std::move(pairs));
    }
    // A deque for the same reason: a short string keeps its characters inside the string object,
    // so a reallocating container would leave earlier views dangling.
    std::string_view keep(std::string text) { return texts_.emplace_back(std::move(text)); }

    std::deque<std::vector<LabelPair>> labelSets_;
    std::deque<std::string> texts_;
};

TEST(ProtobufFormat, DelimitedEncodingEqualsTheMessageObjectsEncoding) {
    const FamilyTable table;
    for (const Family& family : table.families) {
        // Cut to 40 characters so that the 200-character name does not flood the failure output.
        SCOPED_TRACE(std::string(family.name.substr(0, 40)));
        const std::string reference = referenceEncoding(family);

        std::pmr::string whole;
        appendDelimitedFamily(whole, family);
        EXPECT_EQ(std::string_view(whole), reference);

        // In slices, as a large family is streamed, after bytes already in the buffer.
        std::pmr::string sliced = "before";
        // The header states the length of the whole message before any sample is written, so the
        // result matches only if the slices add exactly those bytes and no append disturbs what
        // the buffer already holds.
        appendDelimitedHeader(sliced, family);
        std::span<const Metric> rest = family.metrics;
        while (!rest.empty()) {
            // At most 7 per slice: the 3000 samples go out as 428 slices of 7 and a last one of 4,
            // and the four special values as a single slice.
            const std::size_t count = std::min<std::size_t>(rest.size(), 7);
            appendDelimitedMetrics(sliced, family, rest.first(count));
            rest = rest.subspan(count);
        }
        EXPECT_EQ(std::string_view(sliced), "before" + reference);
    }
}

TEST(ProtobufFormat, TextFormsAreFollowedByANewline) {
    const Family& family = sampleFamilies().front();
    std::pmr::string text;
    // The multi-line printer already ends its last line with a newline, so the newline appended
    // here leaves a blank line at the end.
    appendProtoTextFamily(text, family);
    EXPECT_EQ(text, R"(name: "panos_device_cps"
help: "Connections per second."
type: GAUGE
metric {
  label {
    name: "hostname"
    value: "fw1"
  }
  label {
    name: "serial"
    value: "0001"
  }
  gauge {
    value: 42.5
  }
}
metric {
  label {
    name: "hostname"
    value: "fw2"
  }
  label {
    name: "serial"
    value: "0002"
  }
  gauge {
    value: 0
  }
}

)");

    std::pmr::string compact;
    // The one-line printer leaves a space after the last closing brace; that space is dropped, so
    // the line ends in the brace followed by the newline.
    appendProtoCompactTextFamily(compact, family);
    EXPECT_EQ(compact,
              R"(name: "panos_device_cps" help: "Connections per second." type: GAUGE )"
              R"(metric { label { name: "hostname" value: "fw1" } label { name: "serial" )"
              R"(value: "0001" } gauge { value: 42.5 } } metric { label { name: "hostname" )"
              R"(value: "fw2" } label { name: "serial" value: "0002" } gauge { value: 0 } })"
              "\n");
}

}  // namespace
}  // namespace metrics
