#include "http/router.hpp"

#include "http/plain_text.hpp"
#include "http/request_target.hpp"

namespace http {
namespace {

// Status 301 to `cleanPath`, keeping the query and, for an absolute-form target, the
// scheme and host.
void redirectToClean(const Request& request, const std::string& cleanPath,
                     ResponseWriter& response) {
    auto target = parseRequestTarget(request.target).value_or(RequestTarget{});
    response.setHeader("Location", withPath(target, cleanPath));
    response.setStatus(301);
}

boost::asio::awaitable<void> notFound(ResponseWriter& response) {
    co_await answerPlainText(response, 404, "404 page not found\n", kNoSniff);
}

}  // namespace

void Router::add(std::string path, Handler handler) {
    routes_.push_back(Route{std::move(path), std::move(handler)});
}

boost::asio::awaitable<void> Router::operator()(const Request& request,
                                                ResponseWriter& response) const {
    const std::string clean = cleanPath(request.path);
    if (clean != request.path) {
        redirectToClean(request, clean, response);
        co_return;
    }
    for (const Route& route : routes_) {
        if (route.path == request.path) {
            co_await route.handler(request, response);
            co_return;
        }
    }
    co_await notFound(response);
}

}  // namespace http
