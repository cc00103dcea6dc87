#include <algorithm>

#include "http/handler.hpp"

namespace http {

std::string_view Request::header(std::string_view name) const {
    const auto sameName = [name](const std::pair<std::string, std::string>& field) {
        return std::equal(field.first.begin(), field.first.end(), name.begin(), name.end(),
                          [](char a, char b) {
                              const auto lower = [](char c) {
                                  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                              };
                              return lower(a) == lower(b);
                          });
    };
    const auto found = std::find_if(headers.begin(), headers.end(), sameName);
    return found == headers.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace http
