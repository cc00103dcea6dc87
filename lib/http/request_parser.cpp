#include "http/request_parser.hpp"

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
    request_.headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace http
