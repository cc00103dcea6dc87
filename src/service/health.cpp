/*
 * Makes a handler that owns `text` and returns that same body to every GET or HEAD, without
 * touching any other state.
 */
#include "service/health.hpp"

#include "http/plain_text.hpp"

http::Handler newStatusHandler(std::string text) {
    return [text = std::move(text)](
               const http::Request& request,
               http::ResponseWriter& response) -> boost::asio::awaitable<void> {
        // The method is compared exactly, so a lowercase "get" gets 405.
        if (request.method != "GET" && request.method != "HEAD") {
            co_await http::answerPlainText(response, 405, "Only GET and HEAD are answered here.\n",
                                           http::Field{"Allow", "GET, HEAD"});
            co_return;
        }
        co_await http::answerPlainText(response, 200, text);
    };
}
