/*
 * Splits the list at commas, trims blanks from each name and skips empty names. It sets the flag
 * of each known group and returns an error for the first unknown name, before the rest of the list
 * is read.
 */
#include "collect/optionalMetrics.hpp"

#include <string>

#include "base/trim.hpp"

base::Result<OptionalMetrics> parseOptionalMetrics(std::string_view list) {
    OptionalMetrics groups;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = base::trimBlanks(list.substr(0, comma));
        // With no comma left, this is the last element and the loop ends. Names are compared
        // case-sensitively, and a repeated name only sets the flag again.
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
