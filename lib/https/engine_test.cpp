#include "https/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <optional>
#include <system_error>

namespace https::detail {
namespace {

// A process at its thread limit: the engine's thread cannot be started, and a transfer handed
// to it must fail with the reason, its last reference gone with the command that was never
// queued.
TEST(EngineTest, ATransferFailsWithTheReasonWhenTheThreadCannotStart) {
    initialiseCurlOnce();
    int attempts = 0;
    auto engine = std::make_shared<Engine>(ClientOptions{}, [&](std::function<void()>) {
        ++attempts;
        throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
        return std::thread();
    });
    boost::asio::io_context io;
    std::optional<Response> response;
    Completion completion = [&](boost::system::error_code error, Response outcome) {
        EXPECT_FALSE(error);
        response = std::move(outcome);
    };
    engine->start(
        std::make_shared<Transfer>(ClientOptions{}, engine->share(), "https://127.0.0.1:1/api",
                                   std::nullopt, nullptr, std::move(completion), io.get_executor()),
        nullptr);
    io.run();
    EXPECT_EQ(attempts, 1);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->failure, Response::Failure::Request);
    EXPECT_NE(response->error.find("cannot start the HTTPS client's thread"), std::string::npos)
        << response->error;
    EXPECT_NE(response->error.find("thread limit"), std::string::npos) << response->error;
}

}  // namespace
}  // namespace https::detail
