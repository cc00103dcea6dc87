/*
 * Checks Prometheus metric and label names character by character, and validates a descriptor as a
 * whole. validateDesc stops at the first problem it finds, checking in this order: the metric
 * name, the constant label values, every label name, then duplicates. It reports the problem as an
 * error naming the descriptor.
 */
#include "metrics/validation.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace metrics {
namespace {

base::Error descError(const Desc& desc, std::string_view problem) {
    std::string text = "descriptor \"";
    text += desc.name;
    text += "\" is invalid: ";
    text += problem;
    return base::Error{std::move(text)};
}

}  // namespace

bool isValidMetricName(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok =
            base::isAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && base::isAsciiDigit(c));
        if (!ok) return false;
    }
    return true;
}

bool isValidLabelName(std::string_view name) {
    // This also refuses reserved names such as "__name__".
    if (name.empty() || name.starts_with("__")) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = base::isAsciiLetter(c) || c == '_' || (i > 0 && base::isAsciiDigit(c));
        if (!ok) return false;
    }
    return true;
}

bool isValidUtf8(std::string_view text) {
    return base::isValidUtf8(text);
}

base::Result<void> validateDesc(const Desc& desc) {
    if (!isValidMetricName(desc.name)) return descError(desc, "the metric name is not valid");

    // The views point into desc's labels, so they are valid only while desc lives.
    std::vector<std::string_view> names;
    names.reserve(desc.variableLabels.size() + desc.constLabels.size());
    for (const auto& [name, value] : desc.constLabels) {
        if (!isValidUtf8(value)) {
            return descError(desc,
                             "the value of constant label \"" + name + "\" is not valid UTF-8");
        }
        names.push_back(name);
    }
    names.insert(names.end(), desc.variableLabels.begin(), desc.variableLabels.end());
    for (const auto name : names) {
        // The reserved prefix is checked before isValidLabelName, which would refuse it too, so
        // that it gets its own message.
        if (name.starts_with("__")) {
            return descError(desc, "label name \"" + std::string(name) +
                                       "\" begins with two underscores, which are reserved");
        }
        if (!isValidLabelName(name)) {
            return descError(desc, "label name \"" + std::string(name) + "\" is not valid");
        }
    }
    // Sorting puts equal names next to each other for adjacent_find. A constant and a variable
    // label sharing a name count as given twice.
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) {
        return descError(desc, "label name \"" + std::string(*twice) + "\" is given twice");
    }
    return {};
}

}  // namespace metrics
