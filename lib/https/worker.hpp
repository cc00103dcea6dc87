// A thread that drives transfers on its own curl multi handle. Other threads hand it work
// through a command queue and wake it with curl_multi_wakeup; everything that touches the
// multi handle and the transfers' easy handles happens on the worker's own thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "https/curl_handles.hpp"
#include "https/transfer.hpp"

namespace https::detail {

class Worker {
  public:
    explicit Worker(const ClientOptions& options);
    // Stops the thread; transfers still running complete with operation_aborted.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start(std::shared_ptr<Transfer> transfer);
    // Removes the transfer and completes it with operation_aborted, unless it has completed.
    void cancel(std::shared_ptr<Transfer> transfer);

  private:
    struct Command {
        enum class Kind { Start, Cancel } kind;
        std::shared_ptr<Transfer> transfer;
    };

    void push(Command command);
    void run();
    // Applies queued commands; false once the worker is to stop.
    bool applyCommands();
    void finishCompletedTransfers();
    void abortStalledHandshakes();
    int pollTimeoutMs() const;

    MultiHandle multi_;
    std::mutex queueMutex_;
    std::deque<Command> queue_;
    bool stopping_ = false;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;  // worker thread only
    std::thread thread_;
};

}  // namespace https::detail
