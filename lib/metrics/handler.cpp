#include "metrics/handler.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "metrics/negotiation.hpp"
#include "metrics/protobuf_format.hpp"
#include "metrics/scrape_admission.hpp"
#include "metrics/self_metrics.hpp"
#include "metrics/text_format.hpp"

namespace metrics {
namespace {

// Encoded output is handed to the connection in pieces of about this size, so that a scrape
// of many megabytes is never held encoded whole when it goes out uncompressed.
constexpr std::size_t kPieceSize = 64 * 1024;

// Families are encoded this many samples at a time, so that a fleet-sized family is not
// held encoded whole either.
constexpr std::size_t kSlice = 256;

// Appends a family in one of the protobuf text forms, which print it whole.
void appendProtoTextForm(Format format, std::pmr::string& out, const Family& family) {
    if (format == Format::ProtoText) return appendProtoTextFamily(out, family);
    appendProtoCompactTextFamily(out, family);
}

void appendFamily(Format format, std::pmr::string& out, const Family& family) {
    if (format == Format::Text) return appendTextFamily(out, family);
    if (format == Format::ProtoDelimited) return appendDelimitedFamily(out, family);
    appendProtoTextForm(format, out, family);
}

// Room for the whole body, so that it grows without ever being copied (which would hold it
// twice); the protobuf text forms are for reading by people and are left to grow.
std::size_t bodySizeBound(Format format, const std::vector<Family>& families) {
    std::size_t size = 0;
    for (const Family& family : families) {
        if (format == Format::Text) size += textFamilySizeBound(family);
        if (format == Format::ProtoDelimited) size += delimitedFamilySize(family);
    }
    return size;
}

// Memory mapped for one buffer alone and unmapped when it is freed, for the whole body of a
// gzip scrape and its compressed form. For a large fleet these are megabytes needed for a
// moment once per gzip scrape; kept for reuse, they would add to the resident memory of every
// scrape after it (and the heap would keep them in the serving thread's arena).
class UnpooledPages final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t /*alignment: pages are enough*/) override {
        void* pages =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return pages;
    }
    void do_deallocate(void* pages, std::size_t bytes, std::size_t) override {
        munmap(pages, bytes);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

std::pmr::memory_resource* unpooledPages() {
    static UnpooledPages pages;
    return &pages;
}

// The whole body in one buffer of its own.
std::pmr::string encodeWhole(Format format, const std::vector<Family>& families) {
    std::pmr::string body(unpooledPages());
    body.reserve(bodySizeBound(format, families));
    for (const Family& family : families) appendFamily(format, body, family);
    return body;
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
        // The result goes through a local: g++ 12 miscompiles co_await in a condition.
        const bool written = co_await response.write(piece);
        if (!written) co_return false;
        data.remove_prefix(piece.size());
    }
    co_return true;
}

// Sends what `encoded` holds once a full piece has gathered there, and empties it.
boost::asio::awaitable<bool> sendFullPieces(http::ResponseWriter& response,
                                            std::pmr::string& encoded) {
    if (encoded.size() < kPieceSize) co_return true;
    const bool written = co_await writePieces(response, encoded);
    encoded.clear();
    co_return written;
}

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

// Writes the families uncompressed, encoding them a slice at a time where the format can.
boost::asio::awaitable<void> streamFamilies(Format format, const std::vector<Family>& families,
                                            http::ResponseWriter& response) {
    const std::optional<SlicedEncoder> sliced = slicedEncoder(format);
    std::pmr::string encoded;
    for (const Family& family : families) {
        if (!sliced) {
            appendProtoTextForm(format, encoded, family);
            const bool sent = co_await sendFullPieces(response, encoded);
            if (!sent) co_return;
            continue;
        }
        sliced->header(encoded, family);
        for (std::span<const Metric> rest = family.metrics; !rest.empty();) {
            const auto slice = rest.first(std::min(rest.size(), kSlice));
            sliced->samples(encoded, family, slice);
            rest = rest.subspan(slice.size());
            const bool sent = co_await sendFullPieces(response, encoded);
            if (!sent) co_return;
        }
    }
    co_await writePieces(response, encoded);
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
          limit(options.maxConcurrentScrapes) {}

    Registry& registry;
    std::shared_ptr<HandlerMetrics> metrics;
    ScrapeLimit limit;
    GzipQueue gzip;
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

// Takes the state by value so that the coroutine frame keeps it alive.
boost::asio::awaitable<void> serveScrape(std::shared_ptr<HandlerState> state,
                                         const http::Request& request,
                                         http::ResponseWriter& response) {
    const ScrapeOptions options = scrapeOptions(request);
    const ScrapeLimit::Place place = state->limit.take();
    if (!place) {
        response.setStatus(503);
        response.setHeader("Content-Type", "text/plain; charset=utf-8");
        response.setHeader("X-Content-Type-Options", "nosniff");
        response.setHeader("Retry-After", "1");
        co_await response.write("Too many scrapes at once (at most " +
                                std::to_string(state->limit.most()) + "); try again later.\n");
        state->metrics->countResponse(503);
        co_return;
    }
    InFlightScope inFlight(*state->metrics);
    Gathered gathered = co_await state->registry.Gather(options);
    co_await writeGathered(std::move(gathered), request, response, state->gzip);
    // A cancelled scrape leaves through an exception above and is not counted: it got
    // no answer.
    state->metrics->countResponse(response.status());
}

}  // namespace

boost::asio::awaitable<void> writeGathered(Gathered gathered, const http::Request& request,
                                           http::ResponseWriter& response, GzipQueue& gzip) {
    if (!gathered.errors.empty()) {
        response.setStatus(500);
        response.setHeader("Content-Type", "text/plain; charset=utf-8");
        response.setHeader("X-Content-Type-Options", "nosniff");
        co_await response.write(errorBody(gathered.errors));
        co_return;
    }

    const Format format = negotiateFormat(request.header("Accept"));
    response.setHeader("Content-Type", std::string(contentType(format)));
    if (!acceptsGzip(request.header("Accept-Encoding"))) {
        response.setStatus(200);
        co_await streamFamilies(format, gathered.families, response);
        co_return;
    }
    response.setHeader("Content-Encoding", "gzip");
    response.setStatus(200);
    std::optional<GzipStream> compressed;
    co_await gzip.inTurn([&](GzipCompressor& compressor) {
        const std::pmr::string body = encodeWhole(format, gathered.families);
        // The body is all that is left to send: the samples go before the longest step, so
        // that the scrapes gathering meanwhile can have their memory.
        gathered = Gathered{};
        compressed.emplace(compressor.compress(body, unpooledPages()));
    });
    co_await writePieces(response, compressed->bytes());
}

http::Handler newHandler(Registry& registry, HandlerOptions options) {
    auto state = std::make_shared<HandlerState>(registry, options);
    registry.MustRegister(state->metrics);
    return [state](const http::Request& request, http::ResponseWriter& response) {
        return serveScrape(state, request, response);
    };
}

}  // namespace metrics
