// Request heads through the server's parser and checks, and request paths through the
// router's cleaning, as a connection meets them.
//
// Properties:
// - a head that passes checkRequestHead has a target that parseRequestTarget accepts (the
//   connection relies on it);
// - a rejection's answer announces the length of the body it carries;
// - cleanPath gives a rooted path in clean form (no empty, "." or ".." element; only a trailing
//   "/" may end it), and cleaning a clean path changes nothing;
// - the redirect to the clean path, read back as a request target, names that clean path and
//   keeps the origin and the query: following it ends in no further redirect.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/request_checks.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"

namespace {

namespace bhttp = boost::beast::http;

void checkCleanPath(std::string_view path) {
    const std::string clean = http::cleanPath(path);
    FUZZ_CHECK(clean.starts_with("/"));
    FUZZ_CHECK(http::cleanPath(clean) == clean);
    std::string_view rest = std::string_view(clean).substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view element = rest.substr(0, slash);
        FUZZ_CHECK(element != "." && element != "..");
        FUZZ_CHECK(!element.empty());
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
}

void checkRedirect(const http::RequestTarget& target) {
    const std::string clean = http::cleanPath(target.path);
    const auto followed = http::parseRequestTarget(http::withPath(target, clean));
    FUZZ_CHECK(followed.has_value());
    FUZZ_CHECK(followed->path == clean);
    FUZZ_CHECK(followed->origin == target.origin);
    FUZZ_CHECK(followed->hasQuery == target.hasQuery);
    FUZZ_CHECK(followed->rawQuery == target.rawQuery);
}

void checkAnswer(const http::Rejection& rejection) {
    const std::string answer = http::rejectionAnswer(rejection);
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 " + std::to_string(rejection.status) + " "));
    const std::size_t headEnd = answer.find("\r\n\r\n");
    FUZZ_CHECK(headEnd != std::string::npos);
    const std::string body = answer.substr(headEnd + 4);
    FUZZ_CHECK(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") <
               headEnd);
}

// Feeds the whole input to the parser as one connection's bytes: the head, then the body.
// Returns the bytes that the parser did not take.
std::string_view feed(http::RequestParser& parser, std::string_view input,
                      boost::system::error_code& error) {
    while (!parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
        input.remove_prefix(used);
        if (error == bhttp::error::need_more && used == 0) {
            // All bytes are in: the connection has ended.
            error = {};
            parser.put_eof(error);
            return input;
        }
        if (error == bhttp::error::need_more) error = {};
        if (error || used == 0) return input;
    }
    return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkCleanPath(input);

    http::RequestParser parser;
    boost::system::error_code error;
    const std::string_view unread = feed(parser, input, error);
    if (!parser.is_header_done()) {
        if (const auto rejection = http::rejectionForReadError(error, unread)) {
            checkAnswer(*rejection);
        }
        return 0;
    }

    if (error) {
        // The body failed: the connection answers without the unread bytes.
        if (const auto rejection = http::rejectionForReadError(error, {})) checkAnswer(*rejection);
    }

    const http::Request& request = parser.request();
    if (const auto rejection = http::checkRequestHead(request)) {
        checkAnswer(*rejection);
        return 0;
    }
    const auto target = http::parseRequestTarget(request.target);
    FUZZ_CHECK(target.has_value());
    checkCleanPath(target->path);
    checkRedirect(*target);
    return 0;
}
