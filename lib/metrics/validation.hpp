// Syntax checks shared by registration and gathering: Prometheus metric and label names,
// UTF-8 text, and the consistency of one descriptor.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "metrics/model.hpp"

namespace metrics {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]* and not beginning with "__", which Prometheus reserves.
bool isValidLabelName(std::string_view name);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// A valid metric name, valid label names with none given twice across variable and
// constant labels, and constant label values in UTF-8.
base::Result<void> validateDesc(const Desc& desc);

}  // namespace metrics
