// The checks a request head must pass before any handler sees it, and the short answers
// the server gives itself when one fails. Pure functions, exercised without sockets.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace http {

// Largest request head (request line and header fields) the server reads.
inline constexpr std::size_t kRequestHeadLimit = 1024 * 1024;

// A request the server answers itself, after which it closes the connection.
struct Rejection {
    int status;
    std::string detail;  // said after the status text in the body; may be empty
};

// Why a parsed head cannot be served: a repeated, missing or malformed Host field, an
// unsupported transfer coding or expectation, a malformed target. Nothing when it can be
// served.
std::optional<Rejection> checkRequestHead(const Request& head);

// The answer to a failure to read a request head: over the size limit, a protocol
// version other than 1.x, or unparsable. `unread` holds the bytes the parser was given,
// which start with the request line. Nothing when the connection broke or timed out:
// that gets no answer.
std::optional<Rejection> rejectionForReadError(const boost::system::error_code& error,
                                               std::string_view unread);

// The complete response for a rejection: a short plain-text body, then the close.
std::string rejectionAnswer(const Rejection& rejection);

}  // namespace http
