// The one thread of the process that drives every client's transfers, on one curl multi handle
// and so one connection pool. Other threads hand it work through a command queue and wake it
// with curl_multi_wakeup, and never wait for it; everything that touches the multi handle and
// the transfers' easy handles happens on the engine's own thread. It only moves bytes: each
// answer is decoded by its consumer on the serving pool (transfer.hpp).
//
// The thread starts with the engine, or with the first transfer when it could not. It sleeps in
// curl_multi_poll for as long as libcurl's own timers allow, and wakes every 50 ms only while a new
// connection's TLS handshake is under way (libcurl has no bound of its own for it). Once nothing
// has been in flight for the idle connections' maximum age, the multi handle goes, with every
// connection it kept, and the thread waits on a condition variable until the next transfer: at rest
// the engine holds no descriptor and never wakes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "https/curl_handles.hpp"
#include "https/transfer.hpp"

namespace https::detail {

class Engine : public std::enable_shared_from_this<Engine> {
  public:
    // Starts the engine's thread running `body`; throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // The engine of the process, made by the first client alive; clients made while it lives
    // share it, and their connection pool settings are those of the one that made it.
    static std::shared_ptr<Engine> shared(const ClientOptions& options);

    // Owned by a shared pointer, which the transfers' consumers reach it through.
    explicit Engine(const ClientOptions& options, ThreadStarter startThread = startStdThread);
    // Stops the thread; transfers still running complete with operation_aborted.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    CURLSH* share() const { return caches_.handle(); }

    // Starts `transfer` on behalf of `owner`. When the thread cannot be started, the transfer
    // fails with the reason, and the next transfer tries again.
    void start(std::shared_ptr<Transfer> transfer, const void* owner);
    // Removes the transfer and completes it with operation_aborted, unless it has completed.
    void cancel(std::shared_ptr<Transfer> transfer);
    // Cancels every transfer of `owner`; returns at once, and the engine aborts them.
    void cancelAll(const void* owner);
    // Resumes a transfer paused for its consumer, unless it has completed.
    void resume(std::shared_ptr<Transfer> transfer);
    // Ends a transfer whose consumer failed, without reading the rest, unless it has completed.
    void stop(std::shared_ptr<Transfer> transfer);

  private:
    struct Command {
        enum class Kind { Start, Cancel, CancelOwner, Resume, Stop } kind;
        std::shared_ptr<Transfer> transfer;
        const void* owner = nullptr;
    };

    static std::thread startStdThread(std::function<void()> body);
    struct Running {
        std::shared_ptr<Transfer> transfer;
        const void* owner;
    };

    // Starts the thread first when it is not running; throws std::system_error when it
    // cannot be started, and the command is then not queued.
    void push(Command command);
    // Throws std::system_error when the thread cannot be started. Takes the lock held.
    void startThread();
    void run();
    // Waits, without a multi handle, for the next command; false once the engine is to stop.
    bool awaitWork();
    // Applies queued commands; false once the engine is to stop.
    bool applyCommands();
    void startTransfer(Command& command);
    void removeAndAbort(Transfer* transfer);
    void removeAndFail(Transfer* transfer);
    void finishCompletedTransfers();
    void abortStalledHandshakes();
    // How long to sleep in curl_multi_poll; null once the idle pool is to be closed.
    std::optional<int> pollTimeoutMs();
    // Closes the pool unless a command arrived meanwhile; true when it was closed.
    bool closeIdlePool();
    void abortEverything();

    const ThreadStarter startThread_;
    const long maxIdleConnections_;
    const std::chrono::milliseconds idlePoolLifetime_;
    SharedCaches caches_;  // outlives the multi handle and every easy handle that uses it

    std::mutex queueMutex_;
    std::condition_variable commandArrived_;
    std::deque<Command> queue_;
    bool stopping_ = false;
    // Written only by the engine's thread, under the lock; read by others under the lock to
    // wake the thread.
    MultiHandle multi_;
    std::thread thread_;

    // Engine thread only.
    std::unordered_map<Transfer*, Running> running_;
    std::optional<Transfer::Clock::time_point> idleSince_;
};

}  // namespace https::detail
