#include "metrics/validation.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.hpp"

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
    if (name.empty() || name.starts_with("__")) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = base::isAsciiLetter(c) || c == '_' || (i > 0 && base::isAsciiDigit(c));
        if (!ok) return false;
    }
    return true;
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // The second byte's range depends on the lead byte: that is where overlong forms,
        // surrogates (U+D800..U+DFFF) and values above U+10FFFF are excluded.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += length;
    }
    return true;
}

base::Result<void> validateDesc(const Desc& desc) {
    if (!isValidMetricName(desc.name)) return descError(desc, "the metric name is not valid");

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
        if (name.starts_with("__")) {
            return descError(desc, "label name \"" + std::string(name) +
                                       "\" begins with two underscores, which are reserved");
        }
        if (!isValidLabelName(name)) {
            return descError(desc, "label name \"" + std::string(name) + "\" is not valid");
        }
    }
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) {
        return descError(desc, "label name \"" + std::string(*twice) + "\" is given twice");
    }
    return {};
}

}  // namespace metrics
