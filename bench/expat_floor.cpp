// The floor of one scrape's work, for the scrape benchmark to compare the exporter against:
// a bare expat pass (no-op handlers) over the Panorama answers, and, for information, gzip of
// the text body at the exporter's settings (igzip streaming, in the handler's slices) and at
// igzip level 3, the size zlib's level 6 gives the same body, and the inflation of the gzipped
// answers with zlib (as libcurl does) and with igzip. Each figure is the median process CPU
// time of several passes.
//
//   expat_floor [--repeat N] [--deflate BODY] [--inflate GZ]... ANSWER...
//
// Prints one JSON object: {"expat_ms", "expat_bytes", "deflate_ms", "deflate_in_bytes",
// "deflate_out_bytes", "deflate_l3_ms", "deflate_l3_out_bytes", "zlib6_ms", "zlib6_out_bytes",
// "inflate_ms", "isal_inflate_ms", "inflate_out_bytes"} (figures absent when not asked for).
#include <expat.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gzip_encoder.hpp"

namespace {

// libcurl hands the body over in pieces of at most this size.
constexpr std::size_t kReadPiece = 16 * 1024;

double cpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Pass>
double medianMilliseconds(int repeat, Pass pass) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const double start = cpuMilliseconds();
        pass();
        times.push_back(cpuMilliseconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "expat_floor: cannot read %s\n", path);
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

// One parse with handlers that do nothing, fed as libcurl feeds the exporter.
void bareExpatPass(std::string_view document) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(parser, noStart, noEnd);
    XML_SetCharacterDataHandler(parser, noText);
    for (std::size_t offset = 0; offset < document.size(); offset += kReadPiece) {
        const std::string_view piece = document.substr(offset, kReadPiece);
        if (XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) !=
            XML_STATUS_OK) {
            std::fprintf(stderr, "expat_floor: %s\n", XML_ErrorString(XML_GetErrorCode(parser)));
            std::exit(1);
        }
    }
    XML_Parse(parser, nullptr, 0, XML_TRUE);
    XML_ParserFree(parser);
}

// The handler's slice of encoded body and output piece.
constexpr std::size_t kSlice = 64 * 1024;

// Gzip as the exporter compresses a body: streaming, handed over in slices.
std::size_t gzipPass(std::string_view body, int level) {
    metrics::GzipEncoder encoder(kSlice, level);
    std::size_t produced = 0;
    std::size_t offset = 0;
    do {
        const std::string_view slice = body.substr(offset, kSlice);
        offset += slice.size();
        encoder.setInput(slice, offset == body.size());
        for (std::string_view piece = encoder.compress(); !piece.empty();
             piece = encoder.compress()) {
            produced += piece.size();
        }
    } while (offset < body.size());
    return produced;
}

// The whole body through zlib at level 6, the size that gzip's default gives.
std::size_t zlibPass(std::string_view body) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&stream, body.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        std::fprintf(stderr, "expat_floor: zlib did not finish the stream\n");
        std::exit(1);
    }
    return produced;
}

// Inflation with igzip, in the pieces libcurl hands over.
std::size_t isalInflatePass(std::string_view packed) {
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
    state.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(packed.data()));
    state.avail_in = static_cast<std::uint32_t>(packed.size());
    unsigned char out[kReadPiece];
    std::size_t produced = 0;
    while (state.block_state != ISAL_BLOCK_FINISH) {
        state.next_out = out;
        state.avail_out = sizeof out;
        const int status = isal_inflate(&state);
        produced += sizeof out - state.avail_out;
        if (status < 0 || (state.avail_in == 0 && state.avail_out != 0 &&
                           state.block_state != ISAL_BLOCK_FINISH)) {
            std::fprintf(stderr, "expat_floor: not a whole gzip stream\n");
            std::exit(1);
        }
    }
    return produced;
}

std::size_t inflatePass(std::string_view packed) {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    unsigned char out[kReadPiece];
    std::size_t produced = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    do {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        status = inflate(&stream, Z_NO_FLUSH);
        produced += sizeof out - stream.avail_out;
    } while (status == Z_OK);
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        std::fprintf(stderr, "expat_floor: not a whole gzip stream\n");
        std::exit(1);
    }
    return produced;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 5;
    std::vector<std::string> answers;
    std::vector<std::string> packedAnswers;
    std::string body;
    bool haveBody = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--repeat" && hasValue) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--deflate" && hasValue) {
            body = readFile(argv[++i]);
            haveBody = true;
        } else if (arg == "--inflate" && hasValue) {
            packedAnswers.push_back(readFile(argv[++i]));
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr,
                         "usage: expat_floor [--repeat N] [--deflate BODY] [--inflate GZ]... "
                         "ANSWER...\n");
            return 2;
        } else {
            answers.push_back(readFile(argv[i]));
        }
    }

    std::ostringstream json;
    json << '{';
    std::size_t answerBytes = 0;
    for (const auto& answer : answers) answerBytes += answer.size();
    json << "\"expat_ms\": "
         << medianMilliseconds(repeat,
                               [&] {
                                   for (const auto& answer : answers) bareExpatPass(answer);
                               })
         << ", \"expat_bytes\": " << answerBytes;
    if (haveBody) {
        std::size_t packed = 0;
        const double ms =
            medianMilliseconds(repeat, [&] { packed = gzipPass(body, metrics::kGzipLevel); });
        json << ", \"deflate_ms\": " << ms << ", \"deflate_in_bytes\": " << body.size()
             << ", \"deflate_out_bytes\": " << packed;
        const double l3Ms = medianMilliseconds(repeat, [&] { packed = gzipPass(body, 3); });
        json << ", \"deflate_l3_ms\": " << l3Ms << ", \"deflate_l3_out_bytes\": " << packed;
        const double zlibMs = medianMilliseconds(repeat, [&] { packed = zlibPass(body); });
        json << ", \"zlib6_ms\": " << zlibMs << ", \"zlib6_out_bytes\": " << packed;
    }
    if (!packedAnswers.empty()) {
        std::size_t unpacked = 0;
        const double ms = medianMilliseconds(repeat, [&] {
            unpacked = 0;
            for (const auto& packed : packedAnswers) unpacked += inflatePass(packed);
        });
        const double isalMs = medianMilliseconds(repeat, [&] {
            for (const auto& packed : packedAnswers) isalInflatePass(packed);
        });
        json << ", \"inflate_ms\": " << ms << ", \"isal_inflate_ms\": " << isalMs
             << ", \"inflate_out_bytes\": " << unpacked;
    }
    json << "}\n";
    std::fputs(json.str().c_str(), stdout);
    return 0;
}
