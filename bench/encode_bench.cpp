// Encoding cost of one scrape of a large fleet: 12 device families of 5,000 devices each,
// every sample carrying the five device labels. Compares text 0.0.4 with delimited protobuf,
// each with and without gzip (igzip streaming, at levels 1 and 3), the delimited encoding with
// the same through the message objects of the generated classes, and measures compression
// alone over the text output, in slices of several sizes, so that the share of compression in
// a gzip scrape can be read off.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <deque>
#include <memory_resource>
#include <span>
#include <string>

#include "metrics/gzip_encoder.hpp"
#include "metrics/model.hpp"
#include "metrics/protobuf_format.hpp"
#include "metrics/text_format.hpp"

namespace {

using metrics::Family;

constexpr int kFamilies = 12;
constexpr int kDevices = 5000;
constexpr std::int64_t kSamples = std::int64_t{kFamilies} * kDevices;
// Encoded output goes to the compressor (or the connection) in pieces of this size, as the
// handler does.
constexpr std::size_t kPieceSize = 64 * 1024;

const char* const kFamilyNames[kFamilies] = {
    "panos_device_cps",        "panos_device_cpu_percent", "panos_device_fans_total",
    "panos_device_fans_up",    "panos_device_mem_percent", "panos_device_online",
    "panos_device_port_total", "panos_device_port_up",     "panos_device_power_total",
    "panos_device_power_up",   "panos_device_sessions",    "panos_device_throughput",
};

// A gathered scrape, built once: label pairs point into `strings_`.
class Fleet {
  public:
    Fleet() {
        const char* const models[] = {"PA-220", "PA-850", "PA-3220", "PA-5220", "VM-100"};
        const char* const versions[] = {"10.1.3", "10.2.4-h2", "11.0.1", "9.1.14"};
        // Every family of one device carries the same label pairs, as in a gather.
        std::vector<std::span<const metrics::LabelPair>> deviceLabels;
        for (int d = 0; d < kDevices; ++d) {
            deviceLabels.push_back(gathered.labelSets.emplace_back(metrics::LabelSet{
                {"hostname", keep("fw-site" + std::to_string(d / 8) + "-" + std::to_string(d % 8))},
                {"model", models[d % 5]},
                {"panorama_server", "panorama.example.net"},
                {"serial", keep(std::to_string(13000000000 + d * 7919))},
                {"sw_version", versions[d % 4]}}));
        }
        for (int f = 0; f < kFamilies; ++f) {
            Family& family = gathered.families.emplace_back();
            family.name = kFamilyNames[f];
            family.help = "A figure of the device as Panorama reports it.";
            family.type =
                f == kFamilies - 1 ? metrics::MetricType::Counter : metrics::MetricType::Gauge;
            family.metrics.reserve(kDevices);
            for (int d = 0; d < kDevices; ++d) {
                family.metrics.push_back(metrics::Metric{deviceLabels[d], sampleValue(f, d)});
            }
        }
    }

    metrics::Gathered gathered;

  private:
    // Percentages, small counts and large rates, as the device families carry.
    static double sampleValue(int family, int device) {
        switch (family % 4) {
            case 0:
                return (device * 37 % 1000) / 10.0;
            case 1:
                return device % 48;
            case 2:
                return 1000000.0 + device * 1234.5;
            default:
                return device % 2;
        }
    }

    std::string_view keep(std::string text) { return strings_.emplace_back(std::move(text)); }
    std::deque<std::string> strings_;
};

const Fleet& fleet() {
    static const Fleet instance;
    return instance;
}

using AppendFamily = void (*)(std::pmr::string&, const Family&);

// Encodes the whole fleet into `buffer`, handing each full piece to `consume`, as the
// handler streams a body, and the rest with `last` set.
template <class Consume>
void encodeFleet(AppendFamily append, std::pmr::string& buffer, Consume consume) {
    buffer.clear();
    for (const Family& family : fleet().gathered.families) {
        append(buffer, family);
        if (buffer.size() >= kPieceSize) {
            consume(buffer, false);
            buffer.clear();
        }
    }
    consume(buffer, true);
}

// Hands `input` to `encoder` and takes every piece it gives back; the compressed bytes.
std::size_t compressPiece(metrics::GzipEncoder& encoder, std::string_view input, bool last) {
    std::size_t compressed = 0;
    encoder.setInput(input, last);
    for (std::string_view piece = encoder.compress(); !piece.empty(); piece = encoder.compress()) {
        benchmark::DoNotOptimize(piece.data());
        compressed += piece.size();
    }
    return compressed;
}

void encodePlain(benchmark::State& state, AppendFamily append) {
    fleet();
    std::pmr::string buffer;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        encodeFleet(append, buffer, [&bytes](const std::pmr::string& piece, bool) {
            benchmark::DoNotOptimize(piece.data());
            bytes += static_cast<std::int64_t>(piece.size());
        });
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

// Encoding and compression together, as the handler does it; the level is the argument.
void encodeGzip(benchmark::State& state, AppendFamily append) {
    fleet();
    const int level = static_cast<int>(state.range(0));
    std::pmr::string buffer;
    std::int64_t bytes = 0;
    std::size_t compressedBytes = 0;
    for (auto _ : state) {
        // A fresh encoder per body, as every answer has.
        metrics::GzipEncoder encoder(kPieceSize, level);
        bytes = 0;
        compressedBytes = 0;
        encodeFleet(append, buffer, [&](const std::pmr::string& piece, bool last) {
            bytes += static_cast<std::int64_t>(piece.size());
            compressedBytes += compressPiece(encoder, piece, last);
        });
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["body_bytes"] = static_cast<double>(compressedBytes);
}

// The delimited encoding through message objects of the generated classes, for comparison.
void appendDelimitedViaMessage(std::pmr::string& out, const Family& family) {
    io::prometheus::client::MetricFamily message;
    metrics::toMetricFamily(family, message);
    std::string encoded;
    google::protobuf::io::StringOutputStream stream(&encoded);
    google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &stream);
    out += encoded;
}

void BM_EncodeText(benchmark::State& state) {
    encodePlain(state, metrics::appendTextFamily);
}
void BM_EncodeDelimited(benchmark::State& state) {
    encodePlain(state, metrics::appendDelimitedFamily);
}
void BM_EncodeDelimitedViaMessages(benchmark::State& state) {
    encodePlain(state, appendDelimitedViaMessage);
}
void BM_EncodeTextGzip(benchmark::State& state) {
    encodeGzip(state, metrics::appendTextFamily);
}
void BM_EncodeDelimitedGzip(benchmark::State& state) {
    encodeGzip(state, metrics::appendDelimitedFamily);
}

// Compression alone of the text body, handed over in slices of the first argument's bytes,
// at the level of the second.
void BM_GzipTextBody(benchmark::State& state) {
    std::string text;
    std::pmr::string buffer;
    encodeFleet(metrics::appendTextFamily, buffer,
                [&text](const std::pmr::string& piece, bool) { text += piece; });
    const auto slice = static_cast<std::size_t>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    std::size_t compressedBytes = 0;
    for (auto _ : state) {
        metrics::GzipEncoder encoder(kPieceSize, level);
        compressedBytes = 0;
        for (std::size_t offset = 0; offset < text.size(); offset += slice) {
            const std::string_view input = std::string_view(text).substr(offset, slice);
            compressedBytes += compressPiece(encoder, input, offset + slice >= text.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["body_bytes"] = static_cast<double>(compressedBytes);
}

BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDelimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDelimitedViaMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTextGzip)->ArgName("level")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDelimitedGzip)->ArgName("level")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipTextBody)
    ->ArgNames({"slice", "level"})
    ->Args({16 * 1024, 1})
    ->Args({64 * 1024, 1})
    ->Args({256 * 1024, 1})
    ->Args({64 * 1024, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace
