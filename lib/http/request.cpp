/*
 * Finds a header by case-insensitive name and gives the first match's value, or an empty view when
 * there is none, so an empty value and a missing field look alike.
 */
#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "http/handler.hpp"

namespace http {

std::string_view Request::header(std::string_view name) const {
    const auto sameName = [name](const std::pair<std::string, std::string>& field) {
        return boost::beast::iequals(field.first, name);
    };
    const auto found = std::find_if(headers.begin(), headers.end(), sameName);
    return found == headers.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace http
