/*
 * Checks GzipDecoder against gzip streams written by zlib. One stream, fed in chunks of 1 byte, 16
 * KiB and all at once, must decode to the original text in pieces of at most 16 KiB and end
 * finished. Damaged streams must give the matching error, or stay unfinished without one when cut
 * short. decodeInChunks drives decode() chunk by chunk and stops at the first error.
 */
#include "https/gzip_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace https::detail {
namespace {

// `plain` as one gzip stream, made by zlib.
std::string gzipped(const std::string& plain) {
    z_stream stream{};
    // Window bits of 15 + 16 make zlib write a gzip header and trailer rather than its own
    // wrapper.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the whole output, so the single Z_FINISH call can complete the
    // stream; the string is trimmed to total_out afterwards.
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Exposition-like text that expands far beyond one decoded piece.
std::string answerText() {
    std::string text;
    // Each line is 44 bytes (the serial has 11 digits for every i), so 20000 lines make 880000
    // bytes, far beyond one 16 KiB piece.
    for (int i = 0; i < 20000; ++i) {
        text += "<entry><serial>" + std::to_string(13000000000 + i * 7919) + "</serial></entry>\n";
    }
    return text;
}

// What one run of decodeInChunks produced: the decoded text, the first error, whether the stream
// ended, and the largest piece handed out.
struct Decoded {
    std::string body;
    std::optional<std::string> error;
    bool finished = false;
    std::size_t largestPiece = 0;
};

// Feeds `stream` in chunks of `chunk` bytes, as they might arrive, until the first error.
Decoded decodeInChunks(const std::string& stream, std::size_t chunk) {
    GzipDecoder decoder;
    Decoded decoded;
    // No chunk is fed after an error, so `error` holds the first one.
    for (std::size_t offset = 0; offset < stream.size() && !decoded.error; offset += chunk) {
        decoded.error = decoder.decode(
            std::string_view(stream).substr(offset, chunk), [&](std::string_view piece) {
                decoded.body += piece;
                decoded.largestPiece = std::max(decoded.largestPiece, piece.size());
            });
    }
    decoded.finished = decoder.finished();
    return decoded;
}

TEST(GzipDecoder, DecodesAStreamHoweverItArrives) {
    const std::string text = answerText();
    const std::string stream = gzipped(text);
    // One-byte chunks split the header and every block across calls; the whole stream in one call
    // makes a single input produce many full pieces.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{16 * 1024}, stream.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        const Decoded decoded = decodeInChunks(stream, chunk);
        EXPECT_EQ(decoded.error, std::nullopt);
        EXPECT_TRUE(decoded.finished);
        EXPECT_TRUE(decoded.body == text);
        EXPECT_LE(decoded.largestPiece, 16u * 1024);
    }
}

TEST(GzipDecoder, RefusesWhatIsNotOneWholeGzipStream) {
    const std::string stream = gzipped(answerText());
    std::string wrongChecksum = stream;
    // A gzip trailer is the CRC-32 then the length, 4 bytes each, so this flips a bit of the CRC
    // and leaves the data decodable.
    wrongChecksum[wrongChecksum.size() - 8] ^= 1;
    const struct {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr: accepted but unfinished
    } cases[] = {
        {"not gzip", "<response status=\"success\"/>", "gzip answer without a gzip header"},
        {"wrong checksum", wrongChecksum, "gzip answer with a wrong checksum"},
        {"bytes after the end", stream + "x", "data after the end of the gzip answer"},
        {"cut short", stream.substr(0, stream.size() / 2), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = decodeInChunks(c.bytes, 4096);
        if (c.error == nullptr) {
            EXPECT_EQ(decoded.error, std::nullopt);
            EXPECT_FALSE(decoded.finished);
        } else {
            EXPECT_EQ(decoded.error, std::string(c.error));
        }
    }
}

}  // namespace
}  // namespace https::detail
