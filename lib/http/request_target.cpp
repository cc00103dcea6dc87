#include "http/request_target.hpp"

#include "base/ascii.hpp"

namespace http {
namespace {

int hexValue(char c) {
    if (base::isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The length of a URI scheme at the front of `text`, 0 when there is none.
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
    return base::percentEncode(path, [](unsigned char c) {
        return base::isAsciiLetter(c) || base::isAsciiDigit(c) ||
               std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    });
}

std::string withPath(const RequestTarget& target, std::string_view path) {
    std::string out = target.origin + escapePath(path);
    if (target.hasQuery) out += "?" + target.rawQuery;
    return out;
}

}  // namespace http
