/*
 * Checks a parsed request head and maps read errors and chunked-framing sizes to rejections, each
 * a status and detail that rejectionAnswer turns into a complete response that closes the
 * connection. checkRequestHead judges a head once parsed, rejectionForReadError a parser error,
 * and checkBodyFraming the framing of a chunked body as it is read. findLoneLineBreak and
 * namesLaterMinorVersion look at raw head bytes.
 */
#include "http/request_checks.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "http/request_target.hpp"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// Counts rather than finds, since a repeated Host or Transfer-Encoding is itself refused.
std::size_t countFields(const Request& head, std::string_view name) {
    std::size_t count = 0;
    for (const auto& field : head.headers)
        count += boost::beast::iequals(field.first, name) ? 1 : 0;
    return count;
}

// The bytes a Host field may hold: those of a host name, an IP literal with its
// brackets and zone, and a port.
bool isValidHost(std::string_view host) {
    return base::allAlnumOr(host, "!$%&'()*+,-.:;=[]_~");
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), base::isAsciiDigit);
}

// Whether the request line at the front of `unread` names a well-formed HTTP version
// whose major number is not 1, such as "HTTP/2.0" or "HTTP/0.9".
bool namesOtherMajorVersion(std::string_view unread) {
    // Without a CR LF, find gives npos and the whole of unread is taken as the line.
    const std::string_view line = unread.substr(0, unread.find("\r\n"));
    // With no space, rfind gives npos, npos + 1 wraps to 0, and the whole line is taken as the
    // version.
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    if (version.substr(0, 5) != "HTTP/") return false;
    const std::string_view number = version.substr(5);
    const std::size_t dot = number.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view major = number.substr(0, dot);
    if (!isDigits(major) || !isDigits(number.substr(dot + 1))) return false;
    const std::size_t significant = major.find_first_not_of('0');
    // Leading zeros are skipped: "HTTP/01.1" counts as major 1, while an all-zero major such as
    // "00" gives npos and counts as other.
    return significant == std::string_view::npos || major.substr(significant) != "1";
}

}  // namespace

std::optional<Rejection> checkRequestHead(const Request& head) {
    // The asterisk form is allowed with OPTIONS only.
    if (head.target == "*" && head.method != "OPTIONS") {
        return Rejection{400, "asterisk target without OPTIONS"};
    }
    if (!parseRequestTarget(head.target)) return Rejection{400, "malformed request target"};

    const std::size_t hosts = countFields(head, "Host");
    if (hosts > 1) return Rejection{400, "too many Host headers"};
    // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1; an HTTP/1.0
    // request may leave Host out.
    if (hosts == 0 && head.version >= 11) return Rejection{400, "missing required Host header"};
    // With exactly one Host field, header() returns that field's value.
    if (hosts == 1 && !isValidHost(head.header("Host"))) {
        return Rejection{400, "malformed Host header"};
    }

    const std::size_t codings = countFields(head, "Transfer-Encoding");
    // Only a single field holding "chunked" alone is accepted; "gzip, chunked" or two fields get
    // 501.
    if (codings > 1 ||
        (codings == 1 &&
         !boost::beast::iequals(base::trimBlanks(head.header("Transfer-Encoding")), "chunked"))) {
        return Rejection{501, "unsupported transfer encoding"};
    }

    // Only the first Expect field's value is compared.
    if (countFields(head, "Expect") > 0 &&
        !boost::beast::iequals(base::trimBlanks(head.header("Expect")), "100-continue")) {
        // No detail: the body is the status line alone.
        return Rejection{417, ""};
    }
    return std::nullopt;
}

std::optional<Rejection> rejectionForReadError(const boost::system::error_code& error,
                                               std::string_view unread) {
    if (error == bhttp::error::header_limit) return Rejection{431, ""};
    if (error == bhttp::error::body_limit) {
        return Rejection{413, "a request body may hold at most " +
                                  std::to_string(kRequestBodyLimit / 1024) + " KiB"};
    }
    // The peer closed the connection, before or in the middle of a message: no answer is sent.
    if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) {
        return std::nullopt;
    }
    // bad_version also comes from a malformed version; only a well-formed other major gets 505,
    // and the rest get 400 below.
    if (error == bhttp::error::bad_version && namesOtherMajorVersion(unread)) {
        return Rejection{505, "unsupported protocol version"};
    }
    // Any other error of Beast's HTTP category gets 400 with Beast's message; errors of other
    // categories, such as socket errors or timeouts, get no answer.
    if (error.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        return Rejection{400, error.message()};
    }
    return std::nullopt;
}

std::optional<Rejection> checkBodyFraming(std::size_t headSize, std::size_t framing,
                                          std::string_view pending) {
    // The line end of the chunk data before may still be in front.
    const std::string_view line = pending.substr(0, 2) == "\r\n" ? pending.substr(2) : pending;
    // A CR LF inside the line means the last chunk's line is whole and trailer bytes follow it.
    const bool trailersBegun = line.find("\r\n") != std::string_view::npos;
    // The line limit applies only while the bytes are still a chunk-size line.
    if (!trailersBegun && line.size() > kChunkLineLimit) return chunkLineTooLong();
    if (headSize + framing + pending.size() > kRequestHeadLimit) {
        return Rejection{trailersBegun ? 431 : 413,
                         "the head, chunk-size lines and trailer fields may hold at most " +
                             std::to_string(kRequestHeadLimit >> 20) + " MiB together"};
    }
    return std::nullopt;
}

Rejection chunkLineTooLong() {
    return Rejection{413, "a chunk-size line may hold at most " +
                              std::to_string(kChunkLineLimit / 1024) + " KiB"};
}

std::size_t findLoneLineBreak(std::string_view head, std::size_t from) {
    for (std::size_t i = from; i < head.size(); ++i) {
        // An LF with no CR right before it; at position 0 nothing can precede it.
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return i;
        // A CR followed by anything but LF; a CR at the very end is passed over, since its LF may
        // arrive with the next read.
        if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return i;
    }
    return std::string_view::npos;
}

bool namesLaterMinorVersion(std::string_view requestLine) {
    static constexpr std::string_view kPrefix = " HTTP/1.";
    // " HTTP/1." and one digit need at least 9 bytes.
    if (requestLine.size() < kPrefix.size() + 1) return false;
    const std::string_view tail = requestLine.substr(requestLine.size() - kPrefix.size() - 1);
    // Exactly one digit after "1.": "GET / HTTP/1.5" matches, while "HTTP/1.10" fails because its
    // last 9 bytes do not begin with the space.
    return tail.substr(0, kPrefix.size()) == kPrefix && tail.back() >= '2' && tail.back() <= '9';
}

std::string rejectionAnswer(const Rejection& rejection) {
    // obsolete_reason gives the standard reason phrase, such as "Request Header Fields Too Large"
    // for 431.
    const auto status = bhttp::int_to_status(static_cast<unsigned>(rejection.status));
    const std::string statusLine =
        std::to_string(rejection.status) + " " + std::string(bhttp::obsolete_reason(status));
    std::string body = statusLine;
    if (!rejection.detail.empty()) body += ": " + rejection.detail;
    // Content-Length counts the body exactly: for 417 with no detail the body "417 Expectation
    // Failed" is 22 bytes.
    return "HTTP/1.1 " + statusLine +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace http
