#include "metrics/protobuf_format.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <vector>

namespace metrics {
namespace {

namespace pb = io::prometheus::client;

const std::vector<Family>& sampleFamilies() {
    static const LabelPair fw1[] = {{"hostname", "fw1"}, {"serial", "0001"}};
    static const LabelPair fw2[] = {{"hostname", "fw2"}, {"serial", "0002"}};
    static const LabelPair ok[] = {{"code", "200"}};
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
    std::string out;
    for (const Family& family : sampleFamilies()) appendDelimitedFamily(out, family);

    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(out.data()),
                                                 static_cast<int>(out.size()));
    for (std::size_t i = 0; i < sampleFamilies().size(); ++i) {
        pb::MetricFamily decoded;
        bool cleanEof = false;
        ASSERT_TRUE(
            google::protobuf::util::ParseDelimitedFromCodedStream(&decoded, &input, &cleanEof));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, expectedMessage(i)))
            << decoded.DebugString();
    }
    EXPECT_TRUE(input.ExpectAtEnd());
}

TEST(ProtobufFormat, TextFormsAreFollowedByANewline) {
    const Family& family = sampleFamilies().front();
    std::string text;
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

    std::string compact;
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
