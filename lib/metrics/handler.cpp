#include "metrics/handler.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/plain_text.hpp"
#include "metrics/families.hpp"
#include "metrics/gzip_encoder.hpp"
#include "metrics/negotiation.hpp"
#include "metrics/protobuf_format.hpp"
#include "metrics/scrape_admission.hpp"
#include "metrics/self_metrics.hpp"
#include "metrics/text_format.hpp"

namespace metrics {
namespace {

// Encoded output is handed to the connection, or to the gzip encoder, in pieces of about this
// size, so that a scrape of many megabytes is never held encoded whole; compressed output goes
// out in pieces of this size too.
constexpr std::size_t kPieceSize = 64 * 1024;

// Families are encoded this many samples at a time, so that a fleet-sized family is not
// held encoded whole either.
constexpr std::size_t kSlice = 256;

// Appends a family in one of the protobuf text forms, which print it whole.
void appendProtoTextForm(Format format, std::pmr::string& out, const Family& family) {
    if (format == Format::ProtoText) return appendProtoTextFamily(out, family);
    appendProtoCompactTextFamily(out, family);
}

std::string errorBody(const std::vector<std::string>& errors) {
    std::string body = "An error has occurred while serving metrics:\n\n";
    if (errors.size() == 1) {
        body += errors.front();
    } else {
        body += std::to_string(errors.size());
        body += " error(s) occurred:";
        for (const std::string& error : errors) {
            body += "\n* ";
            body += error;
        }
    }
    body += '\n';
    return body;
}

// Writes `data` in pieces of at most kPieceSize; false once a write has failed.
boost::asio::awaitable<bool> writePieces(http::ResponseWriter& response, std::string_view data) {
    while (!data.empty()) {
        const std::string_view piece = data.substr(0, kPieceSize);
        const bool written = co_await response.write(piece);
        if (!written) co_return false;
        data.remove_prefix(piece.size());
    }
    co_return true;
}

// Where the encoded body goes: to the connection as it is, or through a gzip encoder whose
// output pieces go to the connection as they fill.
class BodySink {
  public:
    BodySink(http::ResponseWriter& response, bool gzip) : response_(response) {
        if (gzip) gzip_.emplace(kPieceSize);
    }

    // Sends what `encoded` holds once a full piece has gathered there, and empties it;
    // false once a write has failed.
    boost::asio::awaitable<bool> sendFullPieces(std::pmr::string& encoded) {
        if (encoded.size() < kPieceSize) co_return true;
        const bool written = co_await send(encoded, false);
        encoded.clear();
        co_return written;
    }

    // Sends the rest of the body, and with gzip the end of the stream.
    boost::asio::awaitable<bool> finish(std::string_view encoded) { return send(encoded, true); }

  private:
    boost::asio::awaitable<bool> send(std::string_view encoded, bool last) {
        if (!gzip_) co_return co_await writePieces(response_, encoded);
        gzip_->setInput(encoded, last);
        for (;;) {
            const std::string_view piece = gzip_->compress();
            if (piece.empty()) co_return true;
            const bool written = co_await response_.write(piece);
            if (!written) co_return false;
        }
    }

    http::ResponseWriter& response_;
    std::optional<GzipEncoder> gzip_;
};

// An encoder that writes a family a slice of samples at a time: the fields before the
// samples, then the samples.
struct SlicedEncoder {
    void (*header)(std::pmr::string&, const Family&);
    void (*samples)(std::pmr::string&, const Family&, std::span<const Metric>);
};

std::optional<SlicedEncoder> slicedEncoder(Format format) {
    if (format == Format::Text) return SlicedEncoder{appendTextHeader, appendTextSamples};
    if (format == Format::ProtoDelimited) {
        return SlicedEncoder{appendDelimitedHeader, appendDelimitedMetrics};
    }
    return std::nullopt;
}

// Encodes the families into `sink`, a slice at a time where the format can.
boost::asio::awaitable<void> streamFamilies(Format format,
                                            const std::vector<const Family*>& families,
                                            BodySink& sink) {
    const std::optional<SlicedEncoder> sliced = slicedEncoder(format);
    std::pmr::string encoded;
    for (const Family* each : families) {
        const Family& family = *each;
        if (!sliced) {
            appendProtoTextForm(format, encoded, family);
            const bool sent = co_await sink.sendFullPieces(encoded);
            if (!sent) co_return;
            continue;
        }
        sliced->header(encoded, family);
        for (std::span<const Metric> rest = family.metrics; !rest.empty();) {
            const auto slice = rest.first(std::min(rest.size(), kSlice));
            sliced->samples(encoded, family, slice);
            rest = rest.subspan(slice.size());
            const bool sent = co_await sink.sendFullPieces(encoded);
            if (!sent) co_return;
        }
    }
    co_await sink.finish(encoded);
}

// Keeps the in-flight gauge raised while a scrape is served, also when it is cancelled.
class InFlightScope {
  public:
    explicit InFlightScope(HandlerMetrics& metrics) : metrics_(metrics) {
        metrics_.scrapeStarted();
    }
    ~InFlightScope() { metrics_.scrapeEnded(); }
    InFlightScope(const InFlightScope&) = delete;
    InFlightScope& operator=(const InFlightScope&) = delete;

  private:
    HandlerMetrics& metrics_;
};

struct HandlerState {
    HandlerState(Registry& registry, const HandlerOptions& options)
        : registry(registry),
          metrics(std::make_shared<HandlerMetrics>()),
          limit(options.limit),
          places(*limit) {}

    Registry& registry;
    std::shared_ptr<HandlerMetrics> metrics;
    std::shared_ptr<ScrapeLimit> limit;
    ScrapeLimit::Share places;  // this handler's places of `limit`
};

// The options of the scrape that `request` asks for.
ScrapeOptions scrapeOptions(const http::Request& request) {
    ScrapeOptions options;
    if (const auto timeout =
            parseScrapeTimeout(request.header("X-Prometheus-Scrape-Timeout-Seconds"))) {
        options.deadline = scrapeDeadline(std::chrono::steady_clock::now(), *timeout);
    }
    return options;
}

// Answers a scrape that `limit` has no place for: at once, with 503 and a short text.
boost::asio::awaitable<void> refuse(const HandlerState& state, const ScrapeLimit& limit,
                                    http::ResponseWriter& response) {
    const std::string text = "Too many scrapes at once (at most " + std::to_string(limit.most()) +
                             "); try again later.\n";
    co_await http::answerPlainText(response, 503, text, http::kNoSniff,
                                   http::Field{"Retry-After", "1"});
    state.metrics->countResponse(503);
}

// Takes the state by value so that the coroutine frame keeps it alive.
boost::asio::awaitable<void> serveScrape(std::shared_ptr<HandlerState> state,
                                         const http::Request& request,
                                         http::ResponseWriter& response) {
    const ScrapeOptions options = scrapeOptions(request);
    const ScrapeLimit::Place place = state->limit->take(state->places);
    if (!place) {
        co_await refuse(*state, *state->limit, response);
        co_return;
    }
    InFlightScope inFlight(*state->metrics);
    Gathered gathered = co_await state->registry.Gather(options);
    co_await writeGathered(std::move(gathered), request, response);
    // A cancelled scrape leaves through an exception above and is not counted: it got
    // no answer.
    state->metrics->countResponse(response.status());
}

}  // namespace

boost::asio::awaitable<void> writeGathered(Gathered gathered, const http::Request& request,
                                           http::ResponseWriter& response) {
    if (!gathered.errors.empty()) {
        const std::string text = errorBody(gathered.errors);
        co_await http::answerPlainText(response, 500, text, http::kNoSniff);
        co_return;
    }

    const Format format = negotiateFormat(request.header("Accept"));
    response.setHeader("Content-Type", std::string(contentType(format)));
    const bool gzip = acceptsGzip(request.header("Accept-Encoding"));
    if (gzip) response.setHeader("Content-Encoding", "gzip");
    response.setStatus(200);
    BodySink sink(response, gzip);
    const std::vector<const Family*> families = familiesByName(gathered);
    co_await streamFamilies(format, families, sink);
}

http::Handler newHandler(Registry& registry, HandlerOptions options) {
    auto state = std::make_shared<HandlerState>(registry, options);
    registry.MustRegister(state->metrics);
    return [state](const http::Request& request, http::ResponseWriter& response) {
        return serveScrape(state, request, response);
    };
}

}  // namespace metrics
