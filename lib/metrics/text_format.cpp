/*
 * Writes metric families in the Prometheus text format into a caller's pmr string.
 * appendTextFamily writes the HELP and TYPE header, then one line per sample with escaped label
 * values. appendTextValue picks the special spellings, a fast path for small integers, or the
 * shortest round-trip form from to_chars, rewritten as plain decimal when its exponent lies in
 * [-4, 6). Escaping looks each byte up in a 256-entry table built at compile time.
 */
#include "metrics/text_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace metrics {
namespace {

// Rewrites the shortest scientific form "d.ddde±XX" as plain decimal notation.
void appendPlainDecimal(std::pmr::string& out, bool negative, std::string_view digits,
                        int exponent) {
    if (negative) out += '-';
    const auto digitCount = static_cast<int>(digits.size());
    // Digits "12345" with exponent -3 give "0.0012345": the two zeros fill the places between the
    // point and the first digit.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (digitCount <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - digitCount), '0');
    } else {
        // Digits "123456" with exponent 2 give "123.456".
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
}

// The bytes that a text must escape, as a table to look each byte up in.
using SpecialBytes = std::array<bool, 256>;

constexpr SpecialBytes specialBytes(std::string_view special) {
    SpecialBytes table{};
    // The cast to unsigned char keeps bytes above 127 from indexing below zero.
    for (const char c : special) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr SpecialBytes kHelpSpecial = specialBytes("\\\n");
constexpr SpecialBytes kLabelValueSpecial = specialBytes("\\\"\n");

// Copies text, putting a backslash before each special byte and writing a newline as "\n".
// Runs without special bytes, usually the whole text, are copied in one piece.
void appendEscaped(std::pmr::string& out, std::string_view text, const SpecialBytes& special) {
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (!special[static_cast<unsigned char>(c)]) continue;
        // The clean run since the last special byte is copied in one append before the escape is
        // written.
        out.append(text, start, pos - start);
        out += '\\';
        out += c == '\n' ? 'n' : c;
        start = pos + 1;
    }
    out.append(text, start);
}

// Integers below a million in magnitude are written as they are (as the shortest form
// would write them), without the search for the shortest form.
bool isSmallInteger(double value) {
    // The range check comes before the cast, so the conversion to long is always defined; the
    // comparison then rejects any fraction.
    return value > -1e6 && value < 1e6 && value == static_cast<double>(static_cast<long>(value));
}

void appendSmallInteger(std::pmr::string& out, double value) {
    char buffer[8];  // "-999999"
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long>(value));
    if (ec != std::errc{}) std::abort();  // the buffer always suffices
    out.append(buffer, end);
}

}  // namespace

void appendTextValue(std::pmr::string& out, double value) {
    // NaN compares unequal to 1, 0 and -1, so it falls through to isnan. Negative zero equals 0
    // and is written "0".
    if (value == 1) {
        out += '1';
    } else if (value == 0) {
        out += '0';
    } else if (value == -1) {
        out += "-1";
    } else if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else if (isSmallInteger(value)) {
        appendSmallInteger(out, value);
    } else {
        // Longest shortest form: "-1.2345678901234567e-308" (24 characters).
        char buffer[32];
        const auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        if (ec != std::errc{}) std::abort();  // the buffer always suffices
        const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
        const auto ePos = scientific.find('e');
        int exponent = 0;
        // The '+' is skipped because from_chars refuses a leading plus sign. "1.5e+06" yields 6
        // and "1e-05" yields -5.
        std::from_chars(scientific.data() + ePos + (scientific[ePos + 1] == '+' ? 2 : 1), end,
                        exponent);
        // Outside [-4, 6) the scientific text is kept as it is, e.g. 1e+06 or 1e-05.
        if (exponent < -4 || exponent >= 6) {
            out += scientific;
            return;
        }
        const bool negative = scientific.front() == '-';
        // The mantissa drops the sign and the exponent; the loop below also drops the point, so
        // "-1.2345e-03" gives digits "12345".
        std::string_view mantissa = scientific.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0));
        // A shortest double needs at most 17 significant digits, which fit.
        char digits[24];
        std::size_t digitCount = 0;
        for (const char c : mantissa) {
            if (c != '.') digits[digitCount++] = c;
        }
        appendPlainDecimal(out, negative, std::string_view(digits, digitCount), exponent);
    }
}

void appendEscapedHelp(std::pmr::string& out, std::string_view help) {
    appendEscaped(out, help, kHelpSpecial);
}

void appendEscapedLabelValue(std::pmr::string& out, std::string_view value) {
    appendEscaped(out, value, kLabelValueSpecial);
}

void appendTextHeader(std::pmr::string& out, const Family& family) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    appendEscapedHelp(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += typeName(family.type);
    out += '\n';
}

void appendTextSamples(std::pmr::string& out, const Family& family,
                       std::span<const Metric> metrics) {
    for (const Metric& metric : metrics) {
        out += family.name;
        // A sample without labels gets no braces at all.
        if (!metric.labels.empty()) {
            char separator = '{';
            for (const LabelPair& label : metric.labels) {
                out += separator;
                out += label.name;
                out += "=\"";
                appendEscapedLabelValue(out, label.value);
                out += '"';
                // Only the first label is preceded by '{'; every later one is preceded by ','.
                separator = ',';
            }
            out += '}';
        }
        out += ' ';
        appendTextValue(out, metric.value);
        out += '\n';
    }
}

void appendTextFamily(std::pmr::string& out, const Family& family) {
    appendTextHeader(out, family);
    appendTextSamples(out, family, family.metrics);
}

}  // namespace metrics
