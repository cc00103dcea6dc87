// Second start-up phase and the HTTP service.
#include <boost/asio/io_context.hpp>

#include "collector.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "init.hpp"
#include "log/log.hpp"
#include "metrics/handler.hpp"
#include "metrics/registry.hpp"
#include "servingSettings.hpp"

namespace {

// Sends every visitor of "/" on to the metrics.
boost::asio::awaitable<void> indexHandler(const http::Request& r, http::ResponseWriter& w) {
    w.setHeader("Location", "/metrics");
    if (r.method == "GET" || r.method == "HEAD") {
        w.setHeader("Content-Type", "text/html; charset=utf-8");
    }
    w.setStatus(308);
    if (r.method == "GET") co_await w.write("<a href=\"/metrics\">Permanent Redirect</a>.\n\n");
}

}  // namespace

int main() {
    init();
    const http::ServerOptions options = servingOptions();

    http::Router router;

    auto& registry = metrics::defaultRegistry();
    registry.MustRegister(newPanosCollector());
    router.add("/metrics", metrics::newHandler(registry));
    router.add("/", indexHandler);

    console::info("Started successfully and listen on ", listenDescription(options), ".");

    boost::asio::io_context ioc;
    const base::Error failure = http::serve(ioc, router, options);
    console::fatal(failure);
    return 0;
}
