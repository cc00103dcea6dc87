// Shows the g++ 12 fault that tools/lint/co_await_lambdas.py guards against: a lambda with a
// capture that stands as a temporary inside a co_await expression is destroyed twice. Other
// temporaries of the same expression (a string argument, a class passed by value or bound to a
// reference, a std::function made from a named lambda) are destroyed once, and a co_await in
// the condition of an if or a while, with a result that holds a string, runs as written.
//
//   g++ -std=c++20 -O2 tools/lint/co_await_lambda_repro.cpp -o /tmp/repro -pthread && /tmp/repro
//
// With g++ 12.2 it prints "lambda temporary: 1 destroyed too many", "others: balanced" and
// "conditions: 6 of 6 taken".
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <functional>
#include <string>

namespace {

int alive = 0;

struct Tracked {
    Tracked() { ++alive; }
    Tracked(const Tracked&) { ++alive; }
    Tracked(Tracked&&) noexcept { ++alive; }
    ~Tracked() { --alive; }
};

boost::asio::awaitable<int> byValue(Tracked) {
    co_return 1;
}
boost::asio::awaitable<int> byReference(const Tracked&) {
    co_return 1;
}
boost::asio::awaitable<int> aString(std::string text) {
    co_return static_cast<int>(text.size());
}
boost::asio::awaitable<int> aFunction(const std::function<int()>& f) {
    co_return f();
}

boost::asio::awaitable<void> lambdaTemporary() {
    co_await [tracked = Tracked{}]() -> boost::asio::awaitable<int> { co_return 1; }();
}

boost::asio::awaitable<void> otherTemporaries() {
    co_await byValue(Tracked{});
    co_await byReference(Tracked{});
    co_await aString(std::string(100, 'x'));
    const Tracked tracked;
    const auto named = [tracked] { return 1; };
    co_await aFunction(named);
}

struct Outcome {
    std::string text;
    bool ok() const { return text.size() == 50; }
};

boost::asio::awaitable<Outcome> outcome() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return Outcome{std::string(50, 'y')};
}

int taken = 0;

boost::asio::awaitable<void> conditions() {
    for (int i = 0; i < 3; ++i) {
        if ((co_await outcome()).ok()) ++taken;
        while (!(co_await outcome()).ok()) {
        }
        if (const Outcome o = co_await outcome(); o.ok()) ++taken;
    }
}

void report(const char* what, boost::asio::awaitable<void> task) {
    alive = 0;
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, std::move(task), boost::asio::detached);
    ioc.run();
    if (alive == 0) {
        std::printf("%s: balanced\n", what);
    } else {
        std::printf("%s: %d destroyed too many\n", what, -alive);
    }
}

}  // namespace

int main() {
    report("lambda temporary", lambdaTemporary());
    report("others", otherTemporaries());
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, conditions(), boost::asio::detached);
    ioc.run();
    std::printf("conditions: %d of 6 taken\n", taken);
}
