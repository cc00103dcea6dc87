#include "http/request_target.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/ascii.hpp"

namespace http {
namespace {

std::optional<std::string> unescape(std::string_view text) {
    const auto escaped = boost::urls::make_pct_string_view(text);
    if (!escaped) return std::nullopt;
    std::string out;
    out.reserve(escaped->decoded_size());
    escaped->decode({}, boost::urls::string_token::append_to(out));
    return out;
}

// The length of a URI scheme at the front of `text`, 0 when there is none. An absolute-form
// target is split by hand rather than by Boost.URL's parse_uri, which refuses a path with
// bytes that a URI may not hold raw ("http://h/a{b}"), where the origin form "/a{b}" is
// served.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !base::isAsciiLetter(text[0])) return 0;
    std::size_t n = 1;
    while (n < text.size() && (base::isAsciiLetter(text[n]) || base::isAsciiDigit(text[n]) ||
                               text[n] == '+' || text[n] == '-' || text[n] == '.')) {
        ++n;
    }
    return n < text.size() && text[n] == ':' ? n : 0;
}

// Lexical cleaning of a path that begins with "/".
std::string cleanRooted(std::string_view path) {
    std::string out = "/";
    std::size_t r = 1;
    const std::size_t n = path.size();
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            // Drop the last element; at the root there is none, and ".." vanishes.
            if (out.size() > 1) {
                const std::size_t slash = out.rfind('/');
                out.erase(slash == 0 ? 1 : slash);
            }
        } else {
            if (out.size() > 1) out += '/';
            while (r < n && path[r] != '/') out += path[r++];
        }
    }
    return out;
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
    RequestTarget result;
    if (target == "*") {
        result.path = "*";
        return result;
    }
    std::string_view rest = target;
    if (target.empty() || target[0] != '/') {
        const std::size_t scheme = schemeLength(target);
        if (scheme == 0 || target.substr(scheme, 3) != "://") return std::nullopt;
        const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
        result.origin = std::string(target.substr(0, pathStart));
        rest = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        result.hasQuery = true;
        result.rawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    auto path = unescape(rest);
    if (!path) return std::nullopt;
    result.path = std::move(*path);
    return result;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    const std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
    std::string clean = cleanRooted(rooted);
    if (rooted.back() == '/' && clean != "/") clean += '/';
    return clean;
}

std::string escapePath(std::string_view path) {
    static constexpr boost::urls::grammar::lut_chars kKept =
        boost::urls::unreserved_chars + "$&+,/:;=@";
    return boost::urls::encode(path, kKept);
}

std::string withPath(const RequestTarget& target, std::string_view path) {
    std::string out = target.origin + escapePath(path);
    if (target.hasQuery) out += "?" + target.rawQuery;
    return out;
}

}  // namespace http
