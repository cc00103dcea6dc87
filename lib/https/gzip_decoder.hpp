// Decoding of a gzip-compressed answer with ISA-L's igzip as its bytes arrive: the decoded
// body is handed on in pieces of at most 16 KiB, the size libcurl hands a body over in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct inflate_state;

namespace https::detail {

class GzipDecoder {
  public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes `bytes`, the next ones of the stream, handing each decoded piece to `consume`.
    // Returns what is wrong when the bytes are no part of one gzip stream (nothing may follow
    // its end); exceptions of `consume` pass through.
    std::optional<std::string> decode(std::string_view bytes,
                                      const std::function<void(std::string_view)>& consume);

    // Whether the whole stream, trailer and checksum included, has been decoded.
    bool finished() const;

  private:
    std::unique_ptr<inflate_state> state_;
    std::unique_ptr<unsigned char[]> piece_;
};

}  // namespace https::detail
