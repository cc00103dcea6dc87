/*
 * Turns the comma-separated OPTIONAL_METRICS text into the set of optional groups. Blanks around
 * names are trimmed, empty entries are skipped, and any unknown name fails with a text listing the
 * known ones.
 */
#include "optionalMetrics.hpp"

#include <string>

namespace {

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

base::Result<OptionalMetrics> parseOptionalMetrics(std::string_view list) {
    OptionalMetrics groups;
    // For example " content_versions, ,content_versions " sets contentVersions twice and skips the
    // blank entry. An empty list gives no groups.
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = trimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (name.empty()) continue;
        if (name == "content_versions") {
            groups.contentVersions = true;
        } else {
            return base::Error{"unknown optional metrics group \"" + std::string(name) +
                               "\" (known: content_versions)"};
        }
    }
    return groups;
}
