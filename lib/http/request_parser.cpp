#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include "http/request_checks.hpp"

namespace http {

RequestParser::RequestParser() {
    header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
    body_limit(std::uint64_t{kRequestBodyLimit});
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
    // Trailer fields come after the head: no handler reads them, and they must not pass for
    // fields of the head.
    if (is_header_done()) return;
    request_.headers.emplace_back(std::string(name), std::string(value));
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& error) {
    if (extensions.size() > kChunkLineLimit) {
        chunkLineTooLong_ = true;
        error = boost::beast::http::error::bad_chunk_extension;
    }
}

}  // namespace http
