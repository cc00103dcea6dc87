/*
 * Holds a response's head and body back until the body passes kBufferLimit or finish() is called,
 * and only then picks the framing: Content-Length when finish() comes first, otherwise chunked for
 * HTTP/1.1 or delimited by the close for HTTP/1.0. The first call to sendHeadAndBody builds the
 * head with head() and sets headSent_; after that, setStatus and setHeader change nothing. Every
 * byte goes out through send(), which sets failed_ on the sink's first failure, and write() and
 * finish() then return false without sending. Handler fields for framing are dropped in head() and
 * replaced by the server's own.
 */
#include "http/buffered_response.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include "base/ascii.hpp"
#include "base/trim.hpp"

namespace http {
namespace {

bool isToken(std::string_view name) {
    // An empty name, or one with a character outside this set (a blank, a colon), fails, and
    // setHeader drops that field silently.
    return !name.empty() && base::allAlnumOr(name, "!#$%&'*+-.^_`|~");
}

// Splits on commas, trims each element and compares it case-insensitively; "keep-alive, Close"
// matches on its second element.
bool hasCloseToken(std::string_view value) {
    std::size_t start = 0;
    // The bound is <= so that the element after the last comma is checked; the final step sets
    // start to size + 1, which ends the loop.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        if (boost::beast::iequals(base::trimBlanks(value.substr(start, end - start)), "close")) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The current time in the form HTTP's Date field takes, independent of the C locale.
std::string httpDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r writes into the local utc rather than into shared static storage.
    gmtime_r(&now, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// Lower-case hex with no prefix, as a chunk-size line takes it: 65537 gives "10001".
std::string hex(std::size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

}  // namespace

BufferedResponse::BufferedResponse(ByteSink& sink, unsigned version, bool headRequest,
                                   bool keepAliveRequested)
    : sink_(sink), version_(version), headRequest_(headRequest), keepAlive_(keepAliveRequested) {}

void BufferedResponse::setStatus(int status) {
    // Statuses below 200 are refused, and the bound of 999 keeps the status at three digits.
    if (status < 200 || status > 999) {
        throw std::invalid_argument("invalid response status " + std::to_string(status));
    }
    // Once the head has gone, a valid status is ignored, though an invalid one still throws.
    if (!headSent_) status_ = status;
}

void BufferedResponse::setHeader(std::string name, std::string value) {
    if (headSent_ || !isToken(name)) return;
    // A line break in a value would let it start a field (or a body) of its own.
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // A handler's Connection: close turns keep-alive off even though head() drops the field;
    // nothing here can turn keep-alive back on.
    if (boost::beast::iequals(name, "Connection") && hasCloseToken(value)) keepAlive_ = false;
    // A case-insensitive match replaces the value and keeps the first name's spelling and
    // position.
    for (auto& field : headers_) {
        if (boost::beast::iequals(field.first, name)) {
            field.second = std::move(value);
            return;
        }
    }
    headers_.emplace_back(std::move(name), std::move(value));
}

bool BufferedResponse::bodyAllowed() const {
    // 204 and 304 carry no body: their writes are counted but never sent.
    return status_ != 204 && status_ != 304;
}

boost::asio::awaitable<bool> BufferedResponse::write(std::string_view data) {
    if (failed_) co_return false;
    if (data.empty()) co_return true;
    // Counted even when no body goes out, so that a HEAD response gets the Content-Length a GET
    // would.
    bodyBytes_ += data.size();
    if (!bodyAllowed() || headRequest_) {
        // No body goes out, but the head still tells what a GET would have got: once the
        // body outgrows the buffer, that is a head without a Content-Length.
        if (!headSent_ && bodyAllowed() && bodyBytes_ > kBufferLimit) {
            co_return co_await sendHeadAndBody({}, false);
        }
        co_return true;
    }
    // A write that brings the held body to exactly kBufferLimit is still held.
    if (held_.size() + data.size() <= kBufferLimit) {
        held_.append(data);
        co_return true;
    }
    // Sends the held bytes and this data together, as one chunk under chunked framing; held_ is
    // then empty and fills again until the next overflow or finish().
    co_return co_await sendHeadAndBody(data, false);
}

boost::asio::awaitable<bool> BufferedResponse::finish() {
    if (failed_) co_return false;
    const bool sent = co_await sendHeadAndBody({}, true);
    // keepAlive_ is false when the request did not allow another, the handler asked for close, or
    // HTTP/1.0 framing ends at the close.
    co_return sent&& keepAlive_;
}

std::string BufferedResponse::head(Framing framing) const {
    // A status never set goes out as 200.
    const int status = status_ == 0 ? 200 : status_;
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    std::string out = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    // An unlisted code such as 299 gets an empty reason after its space.
    if (known != boost::beast::http::status::unknown) {
        out += boost::beast::http::obsolete_reason(known);
    }
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [name, value] : headers_) {
        if (boost::beast::iequals(name, "Content-Length") ||
            boost::beast::iequals(name, "Transfer-Encoding") ||
            boost::beast::iequals(name, "Connection")) {
            continue;
        }
        // A handler's own Date field is kept; otherwise one is generated.
        hasDate = hasDate || boost::beast::iequals(name, "Date");
        out += name + ": " + value + "\r\n";
    }
    if (!hasDate) out += "Date: " + httpDate() + "\r\n";
    if (bodyAllowed()) {
        if (framing == Framing::contentLength) {
            out += "Content-Length: " + std::to_string(bodyBytes_) + "\r\n";
        } else if (framing == Framing::chunked) {
            out += "Transfer-Encoding: chunked\r\n";
        }
    }
    // HTTP/1.1 is persistent by default, so only close is stated; HTTP/1.0 needs keep-alive
    // spelled out.
    if (!keepAlive_) {
        out += "Connection: close\r\n";
    } else if (version_ < 11) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
}

// Sends the head when it has not gone out yet, then the held body bytes and `extra`.
// `last` ends the body: a head still held back then carries the whole body's length.
boost::asio::awaitable<bool> BufferedResponse::sendHeadAndBody(std::string_view extra, bool last) {
    std::vector<boost::asio::const_buffer> pieces;
    std::string headText;
    if (!headSent_) {
        // No byte has gone yet, so bodyBytes_ is the whole body's length.
        if (last) {
            framing_ = Framing::contentLength;
        } else if (version_ >= 11) {
            framing_ = Framing::chunked;
        } else {
            framing_ = Framing::untilClose;
            keepAlive_ = false;
        }
        // headText and chunkSize must live until the send completes, since the buffers only point
        // into them.
        headText = head(framing_);
        headSent_ = true;
        pieces.push_back(boost::asio::buffer(headText));
    }
    std::string chunkSize;
    const std::size_t size = held_.size() + extra.size();
    // For HEAD, 204 and 304, only the head goes.
    if (bodyAllowed() && !headRequest_) {
        const bool chunked = framing_ == Framing::chunked;
        if (chunked && size > 0) {
            // Held 65536 bytes plus 1 extra give the line "10001\r\n".
            chunkSize = hex(size) + "\r\n";
            pieces.push_back(boost::asio::buffer(chunkSize));
        }
        if (!held_.empty()) pieces.push_back(boost::asio::buffer(held_));
        if (!extra.empty()) pieces.push_back(boost::asio::buffer(extra));
        if (chunked && size > 0) pieces.push_back(boost::asio::buffer("\r\n", 2));
        if (chunked && last) pieces.push_back(boost::asio::buffer("0\r\n\r\n", 5));
    }
    const bool sent = co_await send(std::move(pieces));
    // Cleared even after a failed send; failed_ then stops any further sending.
    held_.clear();
    co_return sent;
}

boost::asio::awaitable<bool> BufferedResponse::send(std::vector<boost::asio::const_buffer> pieces) {
    // With nothing to send, such as a later HEAD write, the sink is not called.
    if (pieces.empty()) co_return true;
    const bool sent = co_await sink_.send(std::move(pieces));
    if (!sent) failed_ = true;
    co_return sent;
}

}  // namespace http
