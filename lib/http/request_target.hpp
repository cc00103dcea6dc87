// Request targets as the server and the router see them: splitting a target into its
// parts, resolving percent-escapes in the path, the lexical clean form of a path, and
// serialising a target again with another path. Pure functions, free of any I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct RequestTarget {
    std::string origin;     // "scheme://authority" of an absolute-form target, else empty
    std::string path;       // percent-escapes resolved; "*" for the asterisk form
    bool hasQuery = false;  // the target carried a "?", even with nothing after it
    std::string rawQuery;   // what follows the "?", as sent
};

// Splits an origin-form ("/p?q"), absolute-form ("http://h/p?q") or asterisk-form ("*")
// target. Nothing when the target has another form or a malformed percent-escape.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// The clean form of a path: rooted, runs of "/" collapsed, "." and ".." elements resolved
// lexically, and a trailing "/" kept when the path had one. "" becomes "/".
std::string cleanPath(std::string_view path);

// The path percent-encoded for use as the path of a URL.
std::string escapePath(std::string_view path);

// `target` serialised again with `path` (unescaped) in place of its own path.
std::string withPath(const RequestTarget& target, std::string_view path);

}  // namespace http
