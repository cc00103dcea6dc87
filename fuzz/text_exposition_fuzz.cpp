// The text exposition format 0.0.4, read back. The input builds a few families: names and
// label names from the characters a valid family may use, help texts and label values of
// arbitrary bytes (a superset of the UTF-8 the registry lets through), and sample values of
// arbitrary bit patterns (NaN, infinities, subnormals, negative zero included).
//
// Property: reading the encoded text back line by line gives every family's name, help and
// type, and every sample's label names, label values and value (NaN read as any NaN, negative
// zero as zero) in the order they were encoded, with nothing left over.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "metrics/model.hpp"
#include "metrics/text_format.hpp"

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
constexpr std::string_view kDigits = "0123456789";

// A name: a first character from `first`, then up to seven from `first` and the digits.
std::string nameFrom(FuzzedDataProvider& input, std::string_view first) {
    const std::string rest = std::string(first) + std::string(kDigits);
    std::string name(1, first[input.ConsumeIntegralInRange<std::size_t>(0, first.size() - 1)]);
    const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 7);
    for (std::size_t i = 0; i < length; ++i) {
        name += rest[input.ConsumeIntegralInRange<std::size_t>(0, rest.size() - 1)];
    }
    return name;
}

// The families built from the input, and the texts they view.
struct Exposition {
    std::deque<std::string> texts;
    std::deque<metrics::LabelSet> labelSets;
    std::vector<metrics::Family> families;

    std::string_view keep(std::string text) { return texts.emplace_back(std::move(text)); }
};

Exposition build(FuzzedDataProvider& input) {
    Exposition exposition;
    const std::string familyFirst = std::string(kLetters) + ":";
    const auto familyCount = input.ConsumeIntegralInRange<std::size_t>(1, 3);
    for (std::size_t f = 0; f < familyCount; ++f) {
        metrics::Family family;
        family.name = exposition.keep(nameFrom(input, familyFirst));
        family.help = exposition.keep(input.ConsumeRandomLengthString(32));
        family.type =
            input.PickValueInArray({metrics::MetricType::Counter, metrics::MetricType::Gauge,
                                    metrics::MetricType::Untyped});
        const auto metricCount = input.ConsumeIntegralInRange<std::size_t>(0, 4);
        for (std::size_t m = 0; m < metricCount; ++m) {
            metrics::LabelSet& labels = exposition.labelSets.emplace_back();
            const auto labelCount = input.ConsumeIntegralInRange<std::size_t>(0, 3);
            for (std::size_t l = 0; l < labelCount; ++l) {
                const std::string_view name = exposition.keep(nameFrom(input, kLetters));
                const std::string_view value = exposition.keep(input.ConsumeRandomLengthString(16));
                labels.push_back({name, value});
            }
            const double value = std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
            family.metrics.push_back(metrics::Metric{labels, value});
        }
        exposition.families.push_back(std::move(family));
    }
    return exposition;
}

// Reads the encoded text from the front; every mismatch is a violated property.
class Reader {
  public:
    explicit Reader(std::string_view text) : rest_(text) {}

    void expect(std::string_view literal) {
        FUZZ_CHECK(rest_.starts_with(literal));
        rest_.remove_prefix(literal.size());
    }

    // The text up to the next line feed, which is consumed.
    std::string_view line() {
        const std::size_t feed = rest_.find('\n');
        FUZZ_CHECK(feed != std::string_view::npos);
        const std::string_view text = rest_.substr(0, feed);
        rest_.remove_prefix(feed + 1);
        return text;
    }

    // The help text that ends the line, its escapes undone.
    std::string help() { return unescapedHelp(line()); }

    // A label value up to its closing quote, which is consumed, its escapes undone.
    std::string labelValue() {
        std::string value;
        for (;;) {
            FUZZ_CHECK(!rest_.empty());
            const char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') return value;
            FUZZ_CHECK(c != '\n');
            if (c != '\\') {
                value += c;
                continue;
            }
            FUZZ_CHECK(!rest_.empty());
            const char escaped = rest_.front();
            rest_.remove_prefix(1);
            FUZZ_CHECK(escaped == '\\' || escaped == '"' || escaped == 'n');
            value += escaped == 'n' ? '\n' : escaped;
        }
    }

    bool atEnd() const { return rest_.empty(); }

  private:
    // Undoes the escapes of a help text, where only "\\" and "\n" may occur.
    static std::string unescapedHelp(std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\') {
                out += text[i];
                continue;
            }
            FUZZ_CHECK(i + 1 < text.size());
            const char escaped = text[++i];
            FUZZ_CHECK(escaped == '\\' || escaped == 'n');
            out += escaped == 'n' ? '\n' : '\\';
        }
        return out;
    }

    std::string_view rest_;
};

void checkValue(std::string_view text, double expected) {
    if (std::isnan(expected)) {
        FUZZ_CHECK(text == "NaN");
        return;
    }
    if (std::isinf(expected)) {
        FUZZ_CHECK(text == (expected > 0 ? "+Inf" : "-Inf"));
        return;
    }
    double read = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
    FUZZ_CHECK(error == std::errc{} && end == text.data() + text.size());
    FUZZ_CHECK(read == expected);
}

void checkSample(Reader& reader, const metrics::Family& family, const metrics::Metric& metric) {
    reader.expect(family.name);
    char separator = '{';
    for (const metrics::LabelPair& label : metric.labels) {
        reader.expect(std::string_view(&separator, 1));
        reader.expect(label.name);
        reader.expect("=\"");
        FUZZ_CHECK(reader.labelValue() == label.value);
        separator = ',';
    }
    if (!metric.labels.empty()) reader.expect("}");
    reader.expect(" ");
    checkValue(reader.line(), metric.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Exposition exposition = build(input);

    std::pmr::string text;
    for (const metrics::Family& family : exposition.families) {
        metrics::appendTextFamily(text, family);
    }

    Reader reader(text);
    for (const metrics::Family& family : exposition.families) {
        reader.expect("# HELP ");
        reader.expect(family.name);
        reader.expect(" ");
        FUZZ_CHECK(reader.help() == family.help);
        reader.expect("# TYPE ");
        reader.expect(family.name);
        reader.expect(" ");
        FUZZ_CHECK(reader.line() == metrics::typeName(family.type));
        for (const metrics::Metric& metric : family.metrics) checkSample(reader, family, metric);
    }
    FUZZ_CHECK(reader.atEnd());
    return 0;
}
