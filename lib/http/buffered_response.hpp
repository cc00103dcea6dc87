// The server's ResponseWriter: it holds the head and the first 64 KiB of the body back,
// so that a response the handler finishes within that much goes out in one piece with a
// Content-Length. A longer body goes out as it comes, chunked for HTTP/1.1 and delimited
// by closing the connection for HTTP/1.0. The framing fields are the server's own: a
// handler's Content-Length, Transfer-Encoding or Connection: keep-alive is ignored.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace http {

// Where the bytes of a response go. send() returns false once the connection has failed.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual boost::asio::awaitable<bool> send(std::vector<boost::asio::const_buffer> pieces) = 0;
};

class BufferedResponse final : public ResponseWriter {
  public:
    static constexpr std::size_t kBufferLimit = 64 * 1024;

    // `version` is the request's (10 or 11); `headRequest` suppresses the body;
    // `keepAliveRequested` says whether the request allows another one after it.
    BufferedResponse(ByteSink& sink, unsigned version, bool headRequest, bool keepAliveRequested);

    // Statuses outside 200..999 are a programmer error and throw std::invalid_argument.
    void setStatus(int status) override;
    void setHeader(std::string name, std::string value) override;
    int status() const override { return status_; }
    boost::asio::awaitable<bool> write(std::string_view data) override;

    // Sends what is still held back and ends the body. True when the connection can
    // carry the next request.
    boost::asio::awaitable<bool> finish();

    // True once sending has failed.
    bool failed() const { return failed_; }

  private:
    enum class Framing { contentLength, chunked, untilClose };

    bool bodyAllowed() const;
    std::string head(Framing framing) const;
    boost::asio::awaitable<bool> sendHeadAndBody(std::string_view extra, bool last);
    boost::asio::awaitable<bool> send(std::vector<boost::asio::const_buffer> pieces);

    ByteSink& sink_;
    unsigned version_;
    bool headRequest_;
    bool keepAlive_;
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string held_;           // body bytes not sent yet
    std::size_t bodyBytes_ = 0;  // body bytes the handler has written in all
    bool headSent_ = false;
    Framing framing_ = Framing::contentLength;
    bool failed_ = false;
};

}  // namespace http
