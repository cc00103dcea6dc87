#include "base/one_shot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

namespace {

// How one wait ended: with a value, or cancelled.
struct Ending {
    std::optional<std::string> value;
    bool aborted = false;
};

// Starts a wait on `shot` whose cancellation `signal` emits.
void startWait(boost::asio::io_context& io, const base::OneShot<std::string>& shot,
               boost::asio::cancellation_signal& signal, std::optional<Ending>& ending) {
    boost::asio::co_spawn(
        io, shot.wait(),
        boost::asio::bind_cancellation_slot(
            signal.slot(), [&ending](std::exception_ptr failure, std::string value) {
                ending.emplace();
                if (!failure) {
                    ending->value = std::move(value);
                    return;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const boost::system::system_error& e) {
                    ending->aborted = e.code() == boost::asio::error::operation_aborted;
                }
            }));
}

TEST(OneShotTest, EveryWaitGetsTheValue) {
    boost::asio::io_context io;
    base::OneShot<std::string> shot;
    boost::asio::cancellation_signal signals[3];
    std::optional<Ending> endings[3];
    for (int i = 0; i < 2; ++i) startWait(io, shot, signals[i], endings[i]);
    io.poll();
    EXPECT_FALSE(endings[0] || endings[1]);
    shot.set("key");
    shot.set("ignored");
    // A wait that starts after the value is set completes at once.
    startWait(io, shot, signals[2], endings[2]);
    io.run();
    for (const auto& ending : endings) {
        ASSERT_TRUE(ending);
        EXPECT_EQ(ending->value, "key");
    }
}

// The wait of a scrape whose client has gone ends at once; the others keep waiting and get
// the value when it comes.
TEST(OneShotTest, CancelledWaitEndsAtOnceAndAloneAndLater) {
    boost::asio::io_context io;
    base::OneShot<std::string> shot;
    boost::asio::cancellation_signal leaving, staying;
    std::optional<Ending> left, stayed;
    startWait(io, shot, leaving, left);
    startWait(io, shot, staying, stayed);
    io.poll();
    leaving.emit(boost::asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->aborted);
    EXPECT_FALSE(left->value);
    EXPECT_FALSE(stayed);
    EXPECT_FALSE(shot.peek());

    shot.set("late");
    // The slot still holds the finished wait's handler: emitting now must find nothing.
    leaving.emit(boost::asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(stayed);
    EXPECT_EQ(stayed->value, "late");
    EXPECT_EQ(shot.peek(), "late");
}

}  // namespace
