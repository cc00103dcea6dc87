// The Prometheus text exposition format, version 0.0.4: HELP and TYPE lines per family,
// one line per sample, no timestamps. Appends to a caller-owned buffer so that one
// buffer can be reused for a whole scrape.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "metrics/model.hpp"

namespace metrics {

// Appends the family in text format 0.0.4: its header, then its samples.
void appendTextFamily(std::pmr::string& out, const Family& family);

// Appends the HELP and TYPE lines of the family.
void appendTextHeader(std::pmr::string& out, const Family& family);

// Appends the lines of `metrics`, samples of `family`.
void appendTextSamples(std::pmr::string& out, const Family& family,
                       std::span<const Metric> metrics);

// Appends a sample value: "1", "0", "-1", "NaN", "+Inf", "-Inf" for those values, otherwise
// the shortest decimal that reads back as the same double, in exponent form ("1.5e+06",
// "1e-05") when the decimal exponent is below -4 or at least 6. Negative zero is written
// "0", as it compares equal to zero. Independent of the C and C++ locales.
void appendTextValue(std::pmr::string& out, double value);

// Appends a help text with backslash and newline escaped.
void appendEscapedHelp(std::pmr::string& out, std::string_view help);

// Appends a label value with backslash, double quote and newline escaped.
void appendEscapedLabelValue(std::pmr::string& out, std::string_view value);

}  // namespace metrics
