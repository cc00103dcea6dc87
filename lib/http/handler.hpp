// What a request handler sees: the request, and a writer for its response.
// Kept free of Beast, and header-only (target pde_http_handler), so that handlers elsewhere
// compile and link without the server.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace http {

struct Request {
    std::string method;     // as sent, e.g. "GET"
    std::string target;     // the request target as sent
    std::string path;       // the target's path with percent-escapes resolved
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

    // The first value of the named header field (name compared without regard to case),
    // or empty when the field is absent.
    std::string_view header(std::string_view name) const {
        const auto found = std::find_if(headers.begin(), headers.end(), [name](const auto& field) {
            return base::equalsIgnoringAsciiCase(field.first, name);
        });
        return found == headers.end() ? std::string_view() : std::string_view(found->second);
    }
};

// The response of one request. Status and header fields can be set until the first
// write; a handler that sets no status answers 200.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    virtual void setStatus(int status) = 0;
    virtual void setHeader(std::string name, std::string value) = 0;
    // Status set so far, 0 when none.
    virtual int status() const = 0;
    // Appends to the body; sends the head first when nothing has been sent yet.
    // Returns false once the connection has failed: the handler then stops writing.
    virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
};

// A handler runs on the connection's own coroutine. If the client goes away while a
// handler runs, the handler is cancelled: its pending asynchronous operations complete
// with boost::asio::error::operation_aborted.
using Handler = std::function<boost::asio::awaitable<void>(const Request&, ResponseWriter&)>;

}  // namespace http
