// The short plain-text answers that handlers and the server give for a refusal or a failure.
// Header-only, in pde_http_handler beside handler.hpp, so that handlers elsewhere use it
// without linking the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "http/handler.hpp"

namespace http {

// A header field of an answer, by name and value.
using Field = std::pair<std::string_view, std::string_view>;

// Keeps a browser that shows an answer from reading it as anything but plain text.
inline constexpr Field kNoSniff{"X-Content-Type-Options", "nosniff"};

// Answers `status` with `text` as the body. Fields set before stay ahead of Content-Type;
// `after` (Fields) follow it, in order. `text` must live until the write is awaited.
template <class... Fields>
boost::asio::awaitable<bool> answerPlainText(ResponseWriter& response, int status,
                                             std::string_view text, Fields... after) {
    response.setStatus(status);
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    (response.setHeader(std::string(Field(after).first), std::string(Field(after).second)), ...);
    return response.write(text);
}

}  // namespace http
