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

// Largest chunk-size line of a chunked body, its extensions and line end included.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;

// How much of a request one read asks for.
inline constexpr std::size_t kRequestReadSize = 16 * 1024;

// Largest a connection's read buffer grows: a head at its bound, and one read.
inline constexpr std::size_t kReadBufferLimit = kRequestHeadLimit + kRequestReadSize;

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

// Checks what a chunked body holds besides its data, as it is read: `headSize` bytes of head,
// `framing` bytes of chunk-size lines, extensions, line ends and trailer fields parsed so far,
// and `pending`, the bytes the parser holds back until they are complete: a chunk-size line
// or, once the last chunk's line is whole, the trailer section after it. A chunk-size line
// over kChunkLineLimit gets 413; the head, the framing and the trailers over kRequestHeadLimit
// together get 431 once the trailers have begun, 413 before. Nothing while within bounds.
std::optional<Rejection> checkBodyFraming(std::size_t headSize, std::size_t framing,
                                          std::string_view pending);

// The answer to a chunk-size line over kChunkLineLimit.
Rejection chunkLineTooLong();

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
