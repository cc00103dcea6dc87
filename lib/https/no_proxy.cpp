/*
 * Splits the list at commas, trims each entry and drops empty ones, then appends the loopback
 * entries; a "*" entry returns "*" alone.
 */
#include "https/no_proxy.hpp"

#include "base/trim.hpp"

namespace https {
namespace {

constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

}  // namespace

std::string noProxyWithLoopback(std::string_view configured) {
    std::string list;
    while (!configured.empty()) {
        const auto comma = configured.find(',');
        const auto entry = base::trimBlanks(configured.substr(0, comma));
        configured =
            comma == std::string_view::npos ? std::string_view{} : configured.substr(comma + 1);
        // Doubled or trailing commas give empty entries here.
        if (entry.empty()) continue;
        if (entry == "*") return "*";
        list.append(entry).push_back(',');
    }
    return list.append(kLoopback);
}

}  // namespace https
