// Reads one request with Beast's HTTP/1 parser into an http::Request. Beast checks the
// syntax (request line, field names and values, Content-Length, chunked framing); the
// fields land in plain strings, so a single field may use all of the head limit. The body
// is parsed for its framing only and dropped: no handler reads it. A body over its limit is
// an error as soon as its size is known: at the end of the head for a Content-Length, at a
// chunk's header for a chunked one. Trailer fields are passed over like the body, and a
// chunk's extensions over kChunkLineLimit are an error.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include "http/handler.hpp"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
  public:
    // Sets the head limit (kRequestHeadLimit) and the body limit (kRequestBodyLimit).
    RequestParser();

    // The request read so far; its path is left empty.
    Request& request() { return request_; }

    // Bytes of body data parsed so far, chunk data or the body of a Content-Length.
    std::uint64_t bodyBytes() const { return bodyBytes_; }

    // Whether parsing stopped at a chunk whose extensions are over kChunkLineLimit.
    bool chunkLineTooLong() const { return chunkLineTooLong_; }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
        bodyBytes_ += body.size();
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& error) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        bodyBytes_ += body.size();
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request request_;
    std::uint64_t bodyBytes_ = 0;
    bool chunkLineTooLong_ = false;
};

}  // namespace http
