// Test helper: inflates a whole gzip stream, failing the test on a broken or unfinished one.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace metrics::testing {

inline std::string gunzip(std::string_view compressed) {
    z_stream stream{};
    // Window bits 15 plus 16 tell zlib to expect a gzip header and trailer rather than a raw zlib
    // stream.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        ADD_FAILURE() << "inflateInit2 failed";
        return {};
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string plain;
    char buffer[16384];
    int status = Z_OK;
    // Each round refills the 16 KiB buffer and appends what inflate wrote. The loop stops at
    // Z_STREAM_END, or on any other status, such as an error or input running out.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        plain.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << "gzip stream broken or unfinished";
    // A stream that ended with input left over had trailing bytes.
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the gzip stream";
    inflateEnd(&stream);
    return plain;
}

}  // namespace metrics::testing
