/*
 * Tests GzipEncoder by feeding bodies in slices of kSlice through a reused buffer, the way the
 * handler does, and checking that the gunzip helper and Python's gzip module both read the output
 * back as exactly the body. It also checks that every output piece but the last is a full kSlice,
 * and that the default level shrinks exposition-like text below a quarter of its size.
 */
#include "metrics/gzip_encoder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "metrics/test_gunzip.hpp"

namespace metrics {
namespace {

using testing::gunzip;

// The handler's slice of encoded body and its output piece.
constexpr std::size_t kSlice = 64 * 1024;

// Exposition-like text of at least `size` bytes, cut to exactly `size`.
std::string expositionText(std::size_t size) {
    std::string text;
    // The extra room lets the last line run past `size` before it is cut, without a reallocation.
    text.reserve(size + 128);
    for (int i = 0; text.size() < size; ++i) {
        text += "panos_device_sessions{hostname=\"fw-site" + std::to_string(i / 8) + "-" +
                std::to_string(i % 8) + "\",serial=\"" + std::to_string(13000000000 + i * 7919) +
                "\"} " + std::to_string(i * 7919 % 100003) + "\n";
    }
    // Cutting mid-line gives exact sizes, so cases such as kSlice and kSlice + 1 land exactly on
    // and just past a slice boundary.
    text.resize(size);
    return text;
}

// Bytes that do not compress, so that the stream is longer than the input.
std::string randomBytes(std::size_t size) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

struct Compressed {
    std::string stream;
    std::vector<std::size_t> pieceSizes;
};

// Compresses `body` handed over in slices of kSlice through one reused buffer that is
// overwritten once the encoder has taken a slice, as the handler reuses its buffer.
Compressed compressInSlices(const std::string& body, int level) {
    GzipEncoder encoder(kSlice, level);
    Compressed out;
    std::string buffer;
    std::size_t offset = 0;
    for (;;) {
        // Copies at most kSlice bytes. For an empty body it copies nothing and offset stays 0, so
        // `last` is true at once and the encoder gets one empty input marked as the end.
        buffer.assign(body, offset, kSlice);
        offset += buffer.size();
        // For a body of kSlice + 1 bytes, the first slice leaves offset at 65536 (not last). The
        // second copies 1 byte, making offset 65537 and `last` true.
        const bool last = offset == body.size();
        encoder.setInput(buffer, last);
        // The loop drains until the empty view, which setInput requires before the buffer may
        // change.
        for (std::string_view piece = encoder.compress(); !piece.empty();
             piece = encoder.compress()) {
            out.stream += piece;
            out.pieceSizes.push_back(piece.size());
        }
        // Overwriting the slice after the empty view checks that the encoder no longer reads it. A
        // late read would put 'X' bytes into the stream, and the read-back would differ.
        buffer.assign(buffer.size(), 'X');
        if (last) return out;
    }
}

// Whether Python's gzip module reads `stream` back as exactly `body`.
bool pythonReadsBack(const std::string& stream, const std::string& body) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "gzip-encoder-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the pattern's own buffer and returns null on failure.
    const char* dir = mkdtemp(pattern.data());
    if (dir == nullptr) {
        ADD_FAILURE() << "no temporary directory";
        return false;
    }
    const std::filesystem::path streamPath = std::filesystem::path(dir) / "body.gz";
    const std::filesystem::path bodyPath = std::filesystem::path(dir) / "body";
    std::ofstream(streamPath, std::ios::binary) << stream;
    std::ofstream(bodyPath, std::ios::binary) << body;
    const std::string command =
        "python3 -c 'import gzip, sys\n"
        "plain = open(sys.argv[2], \"rb\").read()\n"
        "sys.exit(0 if gzip.decompress(open(sys.argv[1], \"rb\").read()) == plain else 1)' " +
        streamPath.string() + " " + bodyPath.string();
    const int status = std::system(command.c_str());
    std::filesystem::remove_all(dir);
    // A shell killed by a signal, a missing python3 and a mismatch all count as not reading back.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(GzipEncoder, SlicesComeOutAsOneGzipStreamOfTheBody) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"exactly one slice", expositionText(kSlice)},
        {"one slice and one byte", expositionText(kSlice + 1)},
        {"12 MB", expositionText(12 * 1000 * 1000)},
        {"incompressible, several slices", randomBytes(3 * kSlice + 17)},
    };
    // Level 1 is the default, and level 3 is the highest the encoder accepts.
    for (const int level : {1, 3}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            const Compressed compressed = compressInSlices(c.body, level);
            EXPECT_TRUE(gunzip(compressed.stream) == c.body) << "zlib reads a different body";
            EXPECT_TRUE(pythonReadsBack(compressed.stream, c.body))
                << "Python reads a different body";
            // Full pieces, but for the last.
            ASSERT_FALSE(compressed.pieceSizes.empty());
            for (std::size_t i = 0; i + 1 < compressed.pieceSizes.size(); ++i) {
                EXPECT_EQ(compressed.pieceSizes[i], kSlice);
            }
            EXPECT_LE(compressed.pieceSizes.back(), kSlice);
        }
    }
}

TEST(GzipEncoder, CompressesExpositionTextAtTheDefaultLevel) {
    const std::string text = expositionText(4 * kSlice);
    GzipEncoder encoder(kSlice);
    encoder.setInput(text, true);
    std::string stream;
    for (std::string_view piece = encoder.compress(); !piece.empty(); piece = encoder.compress()) {
        stream += piece;
    }
    EXPECT_EQ(gunzip(stream), text);
    // For 4 × 65536 bytes of text, the stream must stay under 65536 bytes.
    EXPECT_LT(stream.size(), text.size() / 4);
}

}  // namespace
}  // namespace metrics
