// Decoding of a gzip-compressed answer with ISA-L's igzip as its bytes arrive: the decoded
// body comes out in pieces of at most 16 KiB, the size libcurl hands a body over in, one piece
// at a time, so that the decoding of a large answer can be spread over many short runs.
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

    // Takes `bytes`, the next ones of the stream, as the input of the next pieces. They must
    // stay in place until next() has handed out an empty piece. What is wrong when they can be
    // no part of the stream (nothing may follow its end).
    std::optional<std::string> input(std::string_view bytes);

    // The next decoded piece of the input given, into `piece`; an empty piece when the input
    // is used up. What is wrong when the input is no part of one gzip stream. The piece stays
    // valid until the next call.
    std::optional<std::string> next(std::string_view& piece);

    // Decodes `bytes` whole, handing each decoded piece to `consume`; input() and next() in
    // one call. Exceptions of `consume` pass through.
    std::optional<std::string> decode(std::string_view bytes,
                                      const std::function<void(std::string_view)>& consume);

    // Whether the whole stream, trailer and checksum included, has been decoded.
    bool finished() const;

  private:
    std::unique_ptr<inflate_state> state_;
    std::unique_ptr<unsigned char[]> piece_;
    // Whether igzip may hold more output of the input given: after input(), and after a piece
    // that filled its buffer.
    bool outputLeft_ = false;
};

}  // namespace https::detail
