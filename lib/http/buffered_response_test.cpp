/*
 * Tests BufferedResponse against a RecordingSink that keeps the bytes sent, running each coroutine
 * on its own io_context until it completes. One test shows that after a failed send no more sends
 * are attempted and every later call returns false. The other checks that the head keeps the
 * server's framing and strips line breaks from handler values.
 */
#include "http/buffered_response.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

namespace http {
namespace {

namespace asio = boost::asio;

// Records what is sent; fails every send once `failing` is set.
class RecordingSink final : public ByteSink {
  public:
    std::string sent;
    bool failing = false;
    int sends = 0;

    asio::awaitable<bool> send(std::vector<asio::const_buffer> pieces) override {
        ++sends;
        if (failing) co_return false;
        for (const auto& piece : pieces)
            sent.append(static_cast<const char*>(piece.data()), piece.size());
        co_return true;
    }
};

void runCoroutine(std::function<asio::awaitable<void>()> body) {
    asio::io_context ioc;
    // An exception escaping the body is rethrown out of run(), so the test fails.
    asio::co_spawn(ioc, body(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    ioc.run();
}

TEST(BufferedResponse, StopsForGoodOnceSendingFails) {
    RecordingSink sink;
    sink.failing = true;
    runCoroutine([&]() -> asio::awaitable<void> {
        BufferedResponse response(sink, 11, false, true);
        const std::string piece(BufferedResponse::kBufferLimit, 'x');
        // Exactly kBufferLimit bytes still fit in the buffer.
        const bool heldBack = co_await response.write(piece);  // nothing sent yet
        EXPECT_TRUE(heldBack);
        EXPECT_EQ(sink.sends, 0);
        // One byte more overflows the buffer and causes the only send.
        const bool overflowing = co_await response.write("y");  // this send fails
        const bool after = co_await response.write("z");
        const bool finished = co_await response.finish();
        EXPECT_FALSE(overflowing);
        EXPECT_FALSE(after);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(response.failed());
    });
    // The write and finish() after the failure never reach the sink.
    EXPECT_EQ(sink.sends, 1);
}

TEST(BufferedResponse, KeepsFramingAndLineBreaksOutOfHandlerFields) {
    RecordingSink sink;
    runCoroutine([&]() -> asio::awaitable<void> {
        BufferedResponse response(sink, 11, false, true);
        response.setHeader("Content-Length", "99");
        response.setHeader("Transfer-Encoding", "chunked");
        response.setHeader("X-Note", "a\r\nSet-Cookie: b");
        // A name with a blank is not a token and is dropped.
        response.setHeader("Bad Name", "c");
        // Matches "X-Note" regardless of case, so the head keeps that spelling.
        response.setHeader("x-note", "replaced\r\nInjected: yes");
        response.setStatus(201);
        co_await response.write("body");
        const bool keepsConnection = co_await response.finish();
        EXPECT_TRUE(keepsConnection);
    });
    // The head up to and including the CRLF that ends its last field.
    const std::string head = sink.sent.substr(0, sink.sent.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << head;
    // CR and LF each become a space, hence the two blanks.
    EXPECT_NE(head.find("\r\nX-Note: replaced  Injected: yes\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 4\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("99"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
    // A body under the limit goes out plain after the blank line, framed by Content-Length.
    EXPECT_EQ(sink.sent.substr(head.size() + 2), "body");
}

}  // namespace
}  // namespace http
