/*
 * Tests writeGathered and the handler from newHandler against a FakeResponse that records status,
 * headers and each written piece, and can fail or throw on writes. DeviceFamilies builds gathered
 * results large enough to need many pieces. Its whole-family encoders give the reference body that
 * the sliced, piecewise output must equal byte for byte. runToCompletion drives each coroutine on
 * an io_context of its own and rethrows any exception it ends with. The handler tests read the
 * self-metrics back through a fresh gather of the same registry.
 */
#include "metrics/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

#include "metrics/negotiation.hpp"
#include "metrics/protobuf_format.hpp"
#include "metrics/self_metrics.hpp"
#include "metrics/test_gunzip.hpp"
#include "metrics/text_format.hpp"

namespace metrics {
namespace {

using testing::gunzip;

// Records what the handler sends; can fail one write and every write after it.
class FakeResponse : public http::ResponseWriter {
  public:
    void setStatus(int status) override { status_ = status; }
    void setHeader(std::string name, std::string value) override {
        headers_.emplace_back(std::move(name), std::move(value));
    }
    int status() const override { return status_; }
    boost::asio::awaitable<bool> write(std::string_view data) override {
        // The call is counted before any outcome is decided, so `writeCalls` includes a failing or
        // throwing write.
        ++writeCalls;
        // What an asynchronous write does in a handler cancelled because the client left.
        if (abortWrites) throw boost::system::system_error(boost::asio::error::operation_aborted);
        // From the failing write on, every later call also returns false and records nothing, so
        // `pieces` holds only what went out before the failure.
        if (failFromWrite && writeCalls >= *failFromWrite) co_return false;
        pieces.emplace_back(data);
        co_return true;
    }

    // Returns the value of the first header whose name matches exactly, case included.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers_) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
    std::string body() const {
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        return all;
    }

    std::optional<int> failFromWrite;  // 1-based number of the first write that fails
    bool abortWrites = false;
    int writeCalls = 0;
    std::vector<std::string> pieces;

  private:
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
};

void runToCompletion(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    // Rethrowing in the completion handler makes the coroutine's exception leave io.run() and
    // reach the test, which the cancelled-scrape test relies on.
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    io.run();
}

http::Request requestWith(std::string accept, std::string acceptEncoding) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/metrics";
    // An empty argument leaves the header out altogether, so the handler falls back to its
    // defaults for format and encoding.
    if (!accept.empty()) request.headers.emplace_back("Accept", std::move(accept));
    if (!acceptEncoding.empty()) {
        request.headers.emplace_back("Accept-Encoding", std::move(acceptEncoding));
    }
    return request;
}

// A gathered result of `familyCount` (at most 100) families with `devices` labelled samples
// each, big enough to need many pieces; the families in name order, as a gather gives them.
class DeviceFamilies {
  public:
    DeviceFamilies(int familyCount, int devices) {
        for (int f = 0; f < familyCount; ++f) {
            Family& family = gathered.families.emplace_back();
            family.name =
                keep("panos_device_metric_" + std::string(f < 10 ? "0" : "") + std::to_string(f));
            family.help = "A device figure.";
            // Odd indices make counters and even ones gauges, so both type lines appear in the
            // encoded output.
            family.type = f % 2 ? MetricType::Counter : MetricType::Gauge;
            for (int d = 0; d < devices; ++d) {
                // One arena for all label sets, as a gather has: one each would map
                // tens of thousands of blocks.
                LabelSet& labels = gathered.labelSets.emplace_back(
                    LabelSet::allocator_type(gathered.labelSets.get_allocator()));
                labels.assign({{"hostname", keep("fw-" + std::to_string(d))},
                               {"serial", keep(std::to_string(10000 + d))}});
                // Each device's value is d * 1.25, so device 4 reports 5.
                family.metrics.push_back(Metric{labels, d * 1.25});
            }
        }
    }

    // Encodes each family whole with the non-sliced encoders as the reference. Any format other
    // than Text or ProtoDelimited is taken as compact text, which covers the formats the tests ask
    // for.
    std::string encoded(Format format) const {
        std::pmr::string out;
        for (const Family& family : gathered.families) {
            if (format == Format::Text) {
                appendTextFamily(out, family);
            } else if (format == Format::ProtoDelimited) {
                appendDelimitedFamily(out, family);
            } else {
                appendProtoCompactTextFamily(out, family);
            }
        }
        return std::string(out);
    }

    Gathered gathered;

  private:
    // A deque never moves its existing elements on emplace_back, so the string_views kept in names
    // and labels stay valid as more strings are added.
    std::string_view keep(std::string text) { return storage_.emplace_back(std::move(text)); }
    std::deque<std::string> storage_;
};

const char* const kDelimitedAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
const char* const kCompactTextAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
    "encoding=compact-text";

TEST(WriteGathered, WritesNegotiatedFormatInBoundedPieces) {
    const struct {
        const char* accept;
        const char* acceptEncoding;
        Format format;
        bool gzip;
    } cases[] = {
        {"", "", Format::Text, false},
        {"", "deflate", Format::Text, false},
        {"", "gzip, deflate", Format::Text, true},
        {kDelimitedAccept, "", Format::ProtoDelimited, false},
        {kDelimitedAccept, "gzip;q=0", Format::ProtoDelimited, true},
        {kCompactTextAccept, "", Format::ProtoCompactText, false},
        {kCompactTextAccept, "gzip", Format::ProtoCompactText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Accept: ") + c.accept + ", Accept-Encoding: " + c.acceptEncoding);
        // Large enough for the compressed bodies to need several pieces too. A scrape's
        // families are handed over, never copied (a copy gives every label set an arena of
        // its own).
        DeviceFamilies data(12, 4000);
        // The reference is encoded before `data.gathered` is moved into writeGathered below.
        const std::string expected = data.encoded(c.format);
        FakeResponse response;
        const http::Request request = requestWith(c.accept, c.acceptEncoding);
        runToCompletion(writeGathered(std::move(data.gathered), request, response));

        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.header("Content-Type"), std::string(contentType(c.format)));
        EXPECT_EQ(response.header("Content-Encoding"),
                  c.gzip ? std::optional<std::string>("gzip") : std::nullopt);
        const std::string body = response.body();
        EXPECT_EQ(c.gzip ? gunzip(body) : body, expected);
        // More than one piece, each at most 64 KiB, shows that both plain and compressed bodies
        // were written piecewise.
        EXPECT_GT(response.pieces.size(), 1u);
        for (const std::string& piece : response.pieces) EXPECT_LE(piece.size(), 64u * 1024);
    }
}

// Of 12 families, the odd indices stay in the scrape's own list, indices 0, 4 and 8 go to `first`,
// and 2, 6 and 10 go to `second`. `shared` lists `second` before `first`, so the body matches the
// reference only if all three sources are merged by name.
TEST(WriteGathered, SharedFamiliesAreEncodedInNameOrderWithTheScrapesOwn) {
    DeviceFamilies data(12, 400);
    const std::string expected = data.encoded(Format::Text);
    // Every other family, the first and the last among them, moves to two shared blocks.
    auto first = std::make_shared<Gathered>();
    auto second = std::make_shared<Gathered>();
    std::vector<Family> own;
    for (std::size_t i = 0; i < data.gathered.families.size(); ++i) {
        Family& family = data.gathered.families[i];
        if (i % 2 == 1) {
            own.push_back(std::move(family));
        } else {
            (i % 4 == 0 ? first : second)->families.push_back(std::move(family));
        }
    }
    data.gathered.families = std::move(own);
    data.gathered.shared = {second, first};
    FakeResponse response;
    runToCompletion(writeGathered(std::move(data.gathered), requestWith("", ""), response));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.body(), expected);
}

// With the second write failing, a count of exactly 2 shows that nothing more was written after
// the failure, plain or gzip. The status stays 200 because it was set before the body.
TEST(WriteGathered, StopsAtTheFirstFailedWrite) {
    for (const char* acceptEncoding : {"", "gzip"}) {
        SCOPED_TRACE(std::string("Accept-Encoding: ") + acceptEncoding);
        DeviceFamilies data(12, 4000);
        FakeResponse response;
        response.failFromWrite = 2;
        runToCompletion(
            writeGathered(std::move(data.gathered), requestWith("", acceptEncoding), response));
        EXPECT_EQ(response.writeCalls, 2);
        EXPECT_EQ(response.status(), 200);
    }
}

// Even with no families, the gzip body still carries the end of the stream, so it gunzips to an
// empty string.
TEST(WriteGathered, NoFamiliesGiveAnEmptyBody) {
    FakeResponse response;
    runToCompletion(writeGathered(Gathered{}, requestWith("", "gzip"), response));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(gunzip(response.body()), "");
}

// A single error is printed alone, while several are counted and bulleted. The 500 answer is plain
// text with nosniff and no Content-Encoding, even though the request accepts gzip.
TEST(WriteGathered, GatheringErrorsGive500WithTheErrorTexts) {
    const struct {
        std::vector<std::string> errors;
        const char* body;
    } cases[] = {
        {{"collected metric \"x\" was collected before"},
         "An error has occurred while serving metrics:\n\n"
         "collected metric \"x\" was collected before\n"},
        {{"first problem", "second problem", "third problem"},
         "An error has occurred while serving metrics:\n\n"
         "3 error(s) occurred:\n* first problem\n* second problem\n* third problem\n"},
    };
    for (const auto& c : cases) {
        DeviceFamilies data(1, 3);
        data.gathered.errors = c.errors;
        FakeResponse response;
        runToCompletion(writeGathered(std::move(data.gathered), requestWith("", "gzip"), response));
        EXPECT_EQ(response.status(), 500);
        EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(response.header("Content-Encoding"), std::nullopt);
        EXPECT_EQ(response.body(), c.body);
    }
}

// A collector whose every Collect fails, as a broken collector would.
class FailingCollector : public Collector {
  public:
    void Describe(DescriptorSink&) const override {}
    // The co_return makes Collect a coroutine, so the throw happens when the registry runs the
    // awaitable rather than when Collect is called.
    boost::asio::awaitable<void> Collect(SampleSink&) override {
        throw std::runtime_error("inventory unreachable");
        co_return;
    }
};

// Runs a gather to completion on an io_context of its own and hands back its result.
Gathered gatherNow(const Registry& registry) {
    Gathered gathered;
    runToCompletion(
        [&]() -> boost::asio::awaitable<void> { gathered = co_await registry.Gather(); }());
    return gathered;
}

// The value of the sample of `family` whose labels' values are `labelValues`.
std::optional<double> sampleValue(const Gathered& gathered, std::string_view family,
                                  std::vector<std::string_view> labelValues = {}) {
    for (const Family& f : gathered.families) {
        if (f.name != family) continue;
        for (const Metric& metric : f.metrics) {
            std::vector<std::string_view> values;
            for (const LabelPair& label : metric.labels) values.push_back(label.value);
            if (values == labelValues) return metric.value;
        }
    }
    return std::nullopt;
}

TEST(MetricsHandler, ScrapesSeeTheirSelfMetrics) {
    Registry registry;
    const http::Handler handler = newHandler(registry);
    const http::Request request = requestWith("", "");

    FakeResponse first;
    runToCompletion(handler(request, first));
    // The first scrape sees itself in flight (1) and every count at 0, since a scrape is counted
    // only after its answer is written. All three codes are present from the start.
    EXPECT_EQ(first.status(), 200);
    EXPECT_EQ(
        first.body(),
        R"(# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.
# TYPE promhttp_metric_handler_requests_in_flight gauge
promhttp_metric_handler_requests_in_flight 1
# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.
# TYPE promhttp_metric_handler_requests_total counter
promhttp_metric_handler_requests_total{code="200"} 0
promhttp_metric_handler_requests_total{code="500"} 0
promhttp_metric_handler_requests_total{code="503"} 0
)");

    FakeResponse second;
    runToCompletion(handler(request, second));
    // The second scrape sees the first one counted under 200.
    EXPECT_NE(second.body().find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
              std::string::npos)
        << second.body();

    const Gathered after = gatherNow(registry);
    // After both scrapes the gauge is back to 0 and the 200 count is 2.
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_in_flight"), 0);
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_total", {"200"}), 2);
}

TEST(MetricsHandler, FailedGatherAnswers500AndCountsIt) {
    Registry registry;
    // The failing collector is registered before the handler, so every gather through the handler
    // records its error.
    ASSERT_TRUE(registry.Register(std::make_shared<FailingCollector>()));
    const http::Handler handler = newHandler(registry);

    FakeResponse response;
    runToCompletion(handler(requestWith("", "gzip"), response));
    EXPECT_EQ(response.status(), 500);
    // The registry prefixes the collector's message with "a collector failed: ".
    EXPECT_EQ(response.body(),
              "An error has occurred while serving metrics:\n\n"
              "a collector failed: inventory unreachable\n");

    const Gathered after = gatherNow(registry);
    // The 500 answer is counted under its own code, and the in-flight gauge is lowered again after
    // the failed gather.
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_total", {"500"}), 1);
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_total", {"200"}), 0);
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_in_flight"), 0);
}

TEST(MetricsHandler, CancelledScrapeLowersTheGaugeAndIsNotCounted) {
    Registry registry;
    const http::Handler handler = newHandler(registry);
    // The gzip scrape leaves with output of its encoder unsent.
    for (const char* acceptEncoding : {"", "gzip"}) {
        FakeResponse response;
        // The first write throws, so the exception leaves through the handler and runToCompletion
        // for both encodings.
        response.abortWrites = true;
        EXPECT_THROW(runToCompletion(handler(requestWith("", acceptEncoding), response)),
                     boost::system::system_error);
    }

    const Gathered after = gatherNow(registry);
    // The in-flight scope's destructor lowered the gauge on the way out, while countResponse was
    // skipped, so no 200 was counted.
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_in_flight"), 0);
    EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_total", {"200"}), 0);
}

TEST(HandlerMetrics, CountsEveryStatusCodeAndNoneAs200) {
    HandlerMetrics metrics;
    // A status of 0, meaning none was set, is counted as 200. The 404 gets a series of its own,
    // and 500 shows at 0 although nothing was counted under it.
    metrics.countResponse(0);
    metrics.countResponse(200);
    metrics.countResponse(503);
    metrics.countResponse(404);
    SampleSink samples;
    runToCompletion(metrics.Collect(samples));

    std::map<std::string, double> byCode;
    for (const Sample& sample : samples) {
        if (sample.desc->name == "promhttp_metric_handler_requests_total") {
            // The code is the sole label of the requests_total samples, read here as the first
            // label value.
            byCode[std::string(sample.labelValues->at(0))] = sample.value;
        }
    }
    EXPECT_EQ(byCode,
              (std::map<std::string, double>{{"200", 2}, {"404", 1}, {"500", 0}, {"503", 1}}));
}

}  // namespace
}  // namespace metrics
