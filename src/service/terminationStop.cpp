/*
 * Turns SIGTERM and SIGINT into an orderly end of the process. start blocks both signals and hands
 * them to a detached thread that waits for one of them. serving records the callback that stops
 * new connections. stop calls that callback, waits until no request is in flight or the bound has
 * passed, and then exits with status 0. The callback is shared between the thread that calls
 * serving and the signal thread under a mutex.
 */
#include "service/terminationStop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/runtime_counters.hpp"
#include "log/log.hpp"

namespace {

sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

base::Result<std::shared_ptr<TerminationStop>> TerminationStop::start() {
    const sigset_t signals = terminationSignals();
    // pthread_sigmask returns its error number rather than setting errno, hence strerror(failed).
    if (const int failed = pthread_sigmask(SIG_BLOCK, &signals, nullptr); failed != 0) {
        return base::Error{std::string("cannot block SIGTERM and SIGINT: ") +
                           std::strerror(failed)};
    }
    // new rather than make_shared, because the constructor is private.
    std::shared_ptr<TerminationStop> stop(new TerminationStop());
    try {
        // The thread holds its own share of stop, so the object stays alive while it waits; it is
        // detached and never joined, since stop ends the process.
        std::thread([stop, signals] {
            int signal = 0;
            // It fails only for a set that is not one.
            if (sigwait(&signals, &signal) == 0) stop->stop(signal);
        }).detach();
    } catch (const std::system_error& refused) {
        return base::Error{std::string("cannot start the thread that waits for SIGTERM: ") +
                           refused.what()};
    }
    return stop;
}

void TerminationStop::serving(std::function<void()> stopAccepting) {
    std::lock_guard lock(mutex_);
    stopAccepting_ = std::move(stopAccepting);
}

void TerminationStop::stop(int signal) {
    // The deadline is taken before anything else, so the record and the draining both count
    // against kStopBound.
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    console::info("Received ", signal == SIGINT ? "SIGINT" : "SIGTERM",
                  ": stopping; the requests in flight have ", kStopBound.count(), " ms to end.");
    std::function<void()> stopAccepting;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied under the lock and called outside it, so the lock is not held
        // while connections are stopped and requests drain.
        stopAccepting = stopAccepting_;
    }
    // If serving was never called, there is nothing to stop accepting and no wait: the exit
    // follows at once.
    if (stopAccepting) {
        stopAccepting();
        const auto& inFlight = base::runtimeCounters().httpRequestsInFlight;
        while (inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            // The count is polled every 5 ms, about 180 times within the 900 ms bound.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Like a fatal record, without tearing anything down: the HTTPS client's thread may
    // still be in a transfer, and whatever is still open is cut here.
    _exit(0);
}
