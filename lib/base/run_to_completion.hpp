// Runs one coroutine on an event loop of its own until it ends: for the work done before
// serving starts, or instead of serving (the key request at start, --check).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace base {

// The value of `task`, or an error naming the exception that ended it: what the task throws
// is caught here, so that it never crosses the loop's run(). A T other than void must be
// default-constructible, as a completion handler's value is.
template <class T>
Result<T> runToCompletion(boost::asio::awaitable<T> task) {
    boost::asio::io_context ioc;
    std::optional<Result<T>> outcome;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ioc, std::move(task), [&outcome](std::exception_ptr failure) {
            outcome.emplace(failure ? Result<void>(Error{exceptionText(failure)}) : Result<void>());
        });
    } else {
        boost::asio::co_spawn(ioc, std::move(task),
                              [&outcome](std::exception_ptr failure, T value) {
                                  if (failure) {
                                      outcome.emplace(Error{exceptionText(failure)});
                                  } else {
                                      outcome.emplace(std::move(value));
                                  }
                              });
    }
    ioc.run();
    return std::move(*outcome);
}

}  // namespace base
