#include "metrics/handler.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "metrics/negotiation.hpp"
#include "metrics/protobuf_format.hpp"
#include "metrics/self_metrics.hpp"
#include "metrics/text_format.hpp"

namespace metrics {
namespace {

// Encoded output is handed to the connection in pieces of about this size, so a scrape of
// many megabytes never sits in memory whole.
constexpr std::size_t kPieceSize = 64 * 1024;

// The text format encodes a family this many samples at a time, so that a fleet-sized
// family is not held encoded whole either (a protobuf family is one message, encoded whole).
constexpr std::size_t kTextSlice = 256;

// Appends a family in one of the protobuf-based formats, which encode it as one message.
void appendMessageFamily(Format format, std::string& out, const Family& family) {
    if (format == Format::ProtoDelimited) return appendDelimitedFamily(out, family);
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

// Sends the body, compressing it on the way when a compressor is given.
class BodySender {
  public:
    BodySender(http::ResponseWriter& response, GzipCompressor* gzip)
        : response_(response), gzip_(gzip) {}

    // Takes over what `encoded` holds once a full piece has gathered (compressed output
    // when compressing), or all of it when `last`, and writes it. False once a write
    // has failed.
    boost::asio::awaitable<bool> send(std::string& encoded, bool last) {
        if (!gzip_) {
            if (!last && encoded.size() < kPieceSize) co_return true;
            const bool written = co_await writePieces(encoded);
            encoded.clear();
            co_return written;
        }
        gzip_->compress(encoded, compressed_);
        encoded.clear();
        if (last) gzip_->finish(compressed_);
        if (!last && compressed_.size() < kPieceSize) co_return true;
        const bool written = co_await writePieces(compressed_);
        compressed_.clear();
        co_return written;
    }

  private:
    boost::asio::awaitable<bool> writePieces(std::string_view data) {
        while (!data.empty()) {
            const std::string_view piece = data.substr(0, kPieceSize);
            // The result goes through a local: g++ 12 miscompiles co_await in a condition.
            const bool written = co_await response_.write(piece);
            if (!written) co_return false;
            data.remove_prefix(piece.size());
        }
        co_return true;
    }

    http::ResponseWriter& response_;
    GzipCompressor* gzip_;
    std::string compressed_;
};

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
    explicit HandlerState(Registry& registry)
        : registry(registry), metrics(std::make_shared<HandlerMetrics>()) {}

    Registry& registry;
    std::shared_ptr<HandlerMetrics> metrics;
    GzipPool gzipPool;
};

// Takes the state by value so that the coroutine frame keeps it alive.
boost::asio::awaitable<void> serveScrape(std::shared_ptr<HandlerState> state,
                                         const http::Request& request,
                                         http::ResponseWriter& response) {
    InFlightScope inFlight(*state->metrics);
    const Gathered gathered = co_await state->registry.Gather();
    co_await writeGathered(gathered, request, response, state->gzipPool);
    // A cancelled scrape leaves through an exception above and is not counted: it got
    // no answer.
    state->metrics->countResponse(response.status());
}

}  // namespace

boost::asio::awaitable<void> writeGathered(const Gathered& gathered, const http::Request& request,
                                           http::ResponseWriter& response, GzipPool& gzipPool) {
    if (!gathered.errors.empty()) {
        response.setStatus(500);
        response.setHeader("Content-Type", "text/plain; charset=utf-8");
        response.setHeader("X-Content-Type-Options", "nosniff");
        co_await response.write(errorBody(gathered.errors));
        co_return;
    }

    const Format format = negotiateFormat(request.header("Accept"));
    response.setHeader("Content-Type", std::string(contentType(format)));
    std::optional<GzipPool::Lease> gzip;
    if (acceptsGzip(request.header("Accept-Encoding"))) {
        response.setHeader("Content-Encoding", "gzip");
        gzip.emplace(gzipPool.acquire());
    }
    response.setStatus(200);

    BodySender sender(response, gzip ? &**gzip : nullptr);
    std::string encoded;
    for (const Family& family : gathered.families) {
        if (format == Format::Text) {
            appendTextHeader(encoded, family);
            std::span<const Metric> rest = family.metrics;
            while (rest.size() > kTextSlice) {
                appendTextSamples(encoded, family, rest.first(kTextSlice));
                rest = rest.subspan(kTextSlice);
                const bool sent = co_await sender.send(encoded, false);
                if (!sent) co_return;
            }
            appendTextSamples(encoded, family, rest);
        } else {
            appendMessageFamily(format, encoded, family);
        }
        const bool sent = co_await sender.send(encoded, false);
        if (!sent) co_return;
    }
    co_await sender.send(encoded, true);
}

http::Handler newHandler(Registry& registry) {
    auto state = std::make_shared<HandlerState>(registry);
    registry.MustRegister(state->metrics);
    return [state](const http::Request& request, http::ResponseWriter& response) {
        return serveScrape(state, request, response);
    };
}

}  // namespace metrics
