// Second start-up phase and the HTTP service.
#include <boost/asio/io_context.hpp>

#include "collector.hpp"
#include "commandLine.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "https/client.hpp"
#include "init.hpp"
#include "log/log.hpp"
#include "metrics/handler.hpp"
#include "metrics/registry.hpp"
#include "panoGetTokenKey.hpp"
#include "panorama.hpp"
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

int main(int argc, char** argv) {
    if (const auto exitStatus = handleCommandLine(argc, argv)) return *exitStatus;
    // Every setting is checked before the key is asked for.
    Settings settings = init();
    const http::ServerOptions& options = settings.serving;
    auto pano = std::make_shared<Panorama>(std::move(settings.panorama.host),
                                           std::move(settings.panorama.user),
                                           std::move(settings.panorama.password), settings.client);
    GetTokenKey(*pano);

    http::Router router;

    auto& registry = metrics::defaultRegistry();
    registry.MustRegister(newPanosCollector(pano, settings.optionalMetrics));
    router.add("/metrics", metrics::newHandler(registry, {settings.maxConcurrentScrapes}));
    router.add("/", indexHandler);

    console::info("Started successfully and listen on ", listenDescription(options), ".");

    boost::asio::io_context ioc;
    const base::Error failure = http::serve(ioc, router, options);
    // Ends the process with status 1 at level disable too: serving failed all the same.
    console::fatal(failure);
}
