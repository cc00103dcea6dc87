// The request router: an ordered list of exact-path routes. A request whose path is not
// in clean form is redirected to the clean form first; a path that no route names gets
// the standard not-found answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace http {

class Router {
  public:
    // Adds a route; routes are tried in the order they were added. `path` must equal the
    // request's decoded path exactly (case-sensitive, no prefix match).
    void add(std::string path, Handler handler);

    // Routes one request. A Router converts to a Handler, so the server can take it
    // directly: `Handler handler = router;` (a copy; add every route first).
    boost::asio::awaitable<void> operator()(const Request& request, ResponseWriter& response) const;

  private:
    struct Route {
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace http
