#include "https/no_proxy.hpp"

namespace https {
namespace {

constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string noProxyWithLoopback(std::string_view configured) {
    std::string list;
    while (!configured.empty()) {
        const auto comma = configured.find(',');
        const auto entry = trimmed(configured.substr(0, comma));
        configured =
            comma == std::string_view::npos ? std::string_view{} : configured.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return "*";
        list.append(entry).push_back(',');
    }
    return list.append(kLoopback);
}

}  // namespace https
