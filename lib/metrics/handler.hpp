// The /metrics endpoint: gathers the registry on every request and answers in the
// exposition format negotiated from Accept, gzip-compressed when Accept-Encoding asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "http/handler.hpp"
#include "metrics/model.hpp"
#include "metrics/registry.hpp"
#include "metrics/scrape_admission.hpp"

namespace metrics {

struct HandlerOptions {
    // Scrapes served at once; one more is answered at once with 503 and a short text body,
    // counted under that code, and starts no work. One limit shared by every handler of the
    // process bounds them all together, each handler being one user of its places (see
    // ScrapeLimit for the rule that keeps places for idle ones).
    std::shared_ptr<ScrapeLimit> limit = std::make_shared<ScrapeLimit>(16);
};

// The handler over `registry`. Registers the endpoint's two self-metrics there
// (promhttp_metric_handler_requests_total, promhttp_metric_handler_requests_in_flight), so
// create it once per registry, after the program's own collectors are registered; a
// refused registration ends the process. A request that carries
// X-Prometheus-Scrape-Timeout-Seconds is gathered by the deadline it gives (scrapeDeadline).
http::Handler newHandler(Registry& registry, HandlerOptions options = {});

// Answers a request from a gathered result: status 500 with the error text when gathering
// recorded errors, otherwise status 200 and the families in the negotiated format, written
// in pieces and stopped at the first failed write. A gzip body is compressed as it is encoded,
// so that neither form of it is ever held whole.
boost::asio::awaitable<void> writeGathered(Gathered gathered, const http::Request& request,
                                           http::ResponseWriter& response);

}  // namespace metrics
