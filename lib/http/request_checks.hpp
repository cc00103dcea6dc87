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

// Largest request body the server reads: no route takes a body, so a larger one is refused
// as soon as its size is known, before it is read.
inline constexpr std::size_t kRequestBodyLimit = 64 * 1024;

// A request the server answers itself, after which it closes the connection.
struct Rejection {
    int status;
    std::string detail;  // said after the status text in the body; may be empty
};

// Why a parsed head cannot be served: a repeated, missing or malformed Host field, an
// unsupported transfer coding or expectation, a malformed target. Nothing when it can be
// served.
std::optional<Rejection> checkRequestHead(const Request& head);

// The answer to a failure to read a request: a head or a body over its size limit, a
// protocol version other than 1.x, or an unparsable head. `unread` holds the bytes the parser was
// given, which start with the request line. Nothing when the connection broke or timed out: that
// gets no answer.
std::optional<Rejection> rejectionForReadError(const boost::system::error_code& error,
                                               std::string_view unread);

// Where a carriage return or line feed stands alone in `head` (the bytes of a request head
// read so far, from its first byte), looking from `from` on; npos when nowhere. Every line
// of a head must end in CR LF: a bare one is refused at once, whatever the head's length,
// rather than left to wait for a CR LF CR LF that never comes. A CR at the very end may
// still be followed by its LF.
std::size_t findLoneLineBreak(std::string_view head, std::size_t from);

// Whether a complete request line (without its CR LF) names HTTP/1.2 to HTTP/1.9. Those
// are served as HTTP/1.1, the highest 1.x version the server speaks: the caller rewrites
// the last digit to 1 before the line is parsed.
bool namesLaterMinorVersion(std::string_view requestLine);

// The complete response for a rejection: a short plain-text body, then the close.
std::string rejectionAnswer(const Rejection& rejection);

}  // namespace http
