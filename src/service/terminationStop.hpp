// The end of the service at SIGTERM or SIGINT: one info record, no new connection, the
// requests in flight until kStopBound after the signal at the most, then exit status 0.
// It holds as PID 1 of a PID namespace too (a container), where the kernel drops a signal
// that has no handler: the two signals are blocked in every thread and taken by a thread of
// its own, at any moment from the start on, a key request at start included.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.hpp"

// How long the requests in flight at a stop may still take: within the second that a
// container manager or Kubernetes expects a prompt stop to take, with room for the exit.
inline constexpr std::chrono::milliseconds kStopBound{900};

class TerminationStop {
  public:
    // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later,
    // and starts the thread that waits for them. Call it before any other thread starts.
    static base::Result<std::shared_ptr<TerminationStop>> start();

    // From now on a stop first calls `stopAccepting`, then waits for the requests in flight.
    void serving(std::function<void()> stopAccepting);

  private:
    TerminationStop() = default;
    [[noreturn]] void stop(int signal);

    std::mutex mutex_;
    std::function<void()> stopAccepting_;
};
