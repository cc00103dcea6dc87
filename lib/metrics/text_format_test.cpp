/*
 * Checks text value formatting against fixed strings and by reading values back, checks help and
 * label value escaping, and checks whole families written in sequence. textValue wraps
 * appendTextValue in a fresh pmr string, so each case starts from an empty buffer.
 */
#include "metrics/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace metrics {
namespace {

std::string textValue(double value) {
    std::pmr::string out;
    appendTextValue(out, value);
    return std::string(out);
}

// The cases straddle each switch: 999999 and 0.0001 stay plain while 1e6 and 0.00001 take exponent
// form; 123456 takes the small-integer path; the last three take the longest shortest forms.
TEST(TextValue, FormatsLikeTheExpositionFormat) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1, "1"},
        {0, "0"},
        {-0.0, "0"},
        {-1, "-1"},
        {std::nan(""), "NaN"},
        {inf, "+Inf"},
        {-inf, "-Inf"},
        {1500000, "1.5e+06"},
        {1234567, "1.234567e+06"},
        {123456, "123456"},
        {999999, "999999"},
        {1e6, "1e+06"},
        {-1e6, "-1e+06"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1e-05"},
        {-0.00001, "-1e-05"},
        {12.5, "12.5"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {2, "2"},
        {100, "100"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textValue(c.value), c.text) << "value " << c.value;
    }
}

TEST(TextValue, ReadsBackAsTheSameDouble) {
    // These values need many digits; stod returning the exact double shows that the rewrite to
    // plain decimal loses none.
    for (double value : {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e5, 98765.4321, 3.0e-5 / 7}) {
        EXPECT_EQ(std::stod(textValue(value)), value) << textValue(value);
    }
}

TEST(TextEscaping, HelpEscapesBackslashAndNewlineOnly) {
    std::pmr::string out;
    // The raw string and the "\nd" literal join into one text. The double quotes must come through
    // unescaped in help text.
    appendEscapedHelp(out, R"(a\b "c")"
                           "\nd");
    EXPECT_EQ(out, R"(a\\b "c"\nd)");
}

TEST(TextEscaping, LabelValueEscapesBackslashQuoteAndNewline) {
    std::pmr::string out;
    appendEscapedLabelValue(out, R"(C:\x "y")"
                                 "\n");
    EXPECT_EQ(out, R"(C:\\x \"y\"\n)");
}

TEST(TextFamily, WritesWholeFamiliesInOrder) {
    const LabelPair first[] = {{"hostname", "fw1"}, {"model", "m1"}, {"serial", "0001"}};
    // These label values hold each byte that a label value must escape.
    const LabelPair second[] = {{"hostname", "fw\"2\""}, {"model", "m\\2"}, {"serial", "0002\n"}};
    const Family families[] = {
        {"panos_device_throughput",
         "Throughput in kbps.",
         MetricType::Counter,
         {{first, 1500000}, {second, 0.25}}},
        {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge, {{{}, 12}}},
        {"odd_help", "line one\nline \\two", MetricType::Untyped, {{{}, -std::nan("")}}},
    };
    std::pmr::string out;
    for (const Family& family : families) appendTextFamily(out, family);

    // The NaN sample has its sign set, yet it is written NaN. The families follow one another in
    // array order, with no blank line between them.
    EXPECT_EQ(out, R"(# HELP panos_device_throughput Throughput in kbps.
# TYPE panos_device_throughput counter
panos_device_throughput{hostname="fw1",model="m1",serial="0001"} 1.5e+06
panos_device_throughput{hostname="fw\"2\"",model="m\\2",serial="0002\n"} 0.25
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
process_open_fds 12
# HELP odd_help line one\nline \\two
# TYPE odd_help untyped
odd_help NaN
)");
}

}  // namespace
}  // namespace metrics
