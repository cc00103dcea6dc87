#include "https/engine.hpp"

#include <algorithm>
#include <climits>
#include <system_error>

namespace https::detail {
namespace {

// While a new connection is being set up, its TLS handshake bound is checked this often.
constexpr int kHandshakePollMs = 50;
// Longest sleep with transfers in flight; libcurl's own timers shorten it.
constexpr int kBusyPollMs = 10'000;

MultiHandle newMulti(long maxIdleConnections) {
    MultiHandle multi(curl_multi_init());
    // When a transfer ends with the pool over this bound, libcurl closes the oldest idle
    // connection: the bound is on the idle connections that stay, whatever the number of
    // Panoramas, and never on the ones in use.
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, maxIdleConnections);
    return multi;
}

std::mutex engineMutex;
std::weak_ptr<Engine> processEngine;

}  // namespace

std::shared_ptr<Engine> Engine::shared(const ClientOptions& options) {
    std::lock_guard lock(engineMutex);
    auto engine = processEngine.lock();
    if (!engine) {
        engine = std::make_shared<Engine>(options);
        processEngine = engine;
        // Started now, so that the threads of the process stay the same once it serves.
        // When it cannot be started, the first transfer tries again and fails with the reason.
        try {
            std::lock_guard queueLock(engine->queueMutex_);
            engine->startThread();
        } catch (const std::system_error&) {
        }
    }
    return engine;
}

std::thread Engine::startStdThread(std::function<void()> body) {
    return std::thread(std::move(body));
}

void Engine::startThread() {
    if (!thread_.joinable()) thread_ = startThread_([this] { run(); });
}

Engine::Engine(const ClientOptions& options, ThreadStarter startThread)
    : startThread_(std::move(startThread)),
      maxIdleConnections_(static_cast<long>(std::max<std::size_t>(1, options.maxIdleConnections))),
      idlePoolLifetime_(options.idleConnectionMaxAge) {}

Engine::~Engine() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
        if (multi_) curl_multi_wakeup(multi_.get());
    }
    commandArrived_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Engine::start(std::shared_ptr<Transfer> transfer, const void* owner) {
    transfer->attach(weak_from_this());
    try {
        // A copy: a command that is not queued takes its reference with it.
        push({Command::Kind::Start, transfer, owner});
    } catch (const std::system_error& failure) {
        // Out of threads (a process or cgroup limit): this request fails, the process goes on.
        transfer->failRequest(std::string("cannot start the HTTPS client's thread (") +
                              failure.what() + ")");
    }
}

void Engine::cancel(std::shared_ptr<Transfer> transfer) {
    if (!transfer) return;
    transfer->requestCancel();
    {
        std::lock_guard lock(queueMutex_);
        if (!thread_.joinable()) return;  // nothing ever ran
    }
    push({Command::Kind::Cancel, std::move(transfer), nullptr});
}

void Engine::cancelAll(const void* owner) {
    {
        std::lock_guard lock(queueMutex_);
        if (!thread_.joinable()) return;  // nothing ever ran
    }
    push({Command::Kind::CancelOwner, nullptr, owner});
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
    push({Command::Kind::Resume, std::move(transfer), nullptr});
}

void Engine::stop(std::shared_ptr<Transfer> transfer) {
    push({Command::Kind::Stop, std::move(transfer), nullptr});
}

void Engine::push(Command command) {
    {
        std::lock_guard lock(queueMutex_);
        startThread();
        queue_.push_back(std::move(command));
        if (multi_) curl_multi_wakeup(multi_.get());
    }
    commandArrived_.notify_one();
}

void Engine::run() {
    while (awaitWork() && applyCommands()) {
        if (!multi_) continue;
        int stillRunning = 0;
        curl_multi_perform(multi_.get(), &stillRunning);
        finishCompletedTransfers();
        abortStalledHandshakes();
        const std::optional<int> timeout = pollTimeoutMs();
        if (!timeout) {
            closeIdlePool();
            continue;
        }
        curl_multi_poll(multi_.get(), nullptr, 0, *timeout, nullptr);
    }
    abortEverything();
}

bool Engine::awaitWork() {
    std::unique_lock lock(queueMutex_);
    if (multi_) return !stopping_;
    commandArrived_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return false;
    multi_ = newMulti(maxIdleConnections_);
    return true;
}

bool Engine::applyCommands() {
    std::deque<Command> commands;
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) return false;
        commands.swap(queue_);
    }
    for (auto& command : commands) {
        switch (command.kind) {
            case Command::Kind::Start:
                startTransfer(command);
                break;
            case Command::Kind::Cancel:
                removeAndAbort(command.transfer.get());
                break;
            case Command::Kind::CancelOwner:
                for (auto it = running_.begin(); it != running_.end();) {
                    auto next = std::next(it);
                    if (it->second.owner == command.owner) removeAndAbort(it->first);
                    it = next;
                }
                break;
            case Command::Kind::Resume:
                // A transfer that has completed has no easy handle left to resume.
                if (running_.contains(command.transfer.get())) {
                    curl_easy_pause(command.transfer->easy(), CURLPAUSE_CONT);
                }
                break;
            case Command::Kind::Stop:
                removeAndFail(command.transfer.get());
                break;
        }
    }
    return true;
}

void Engine::startTransfer(Command& command) {
    Transfer& transfer = *command.transfer;
    if (transfer.setupResult() != CURLE_OK) {
        transfer.finish(transfer.setupResult());
        return;
    }
    // Cancelled before it was started: it completes as cancelled without a request.
    if (transfer.cancelRequested()) {
        transfer.abort();
        return;
    }
    if (!multi_ || curl_multi_add_handle(multi_.get(), transfer.easy()) != CURLM_OK) {
        transfer.finish(CURLE_FAILED_INIT);
        return;
    }
    running_.emplace(&transfer, Running{std::move(command.transfer), command.owner});
}

void Engine::removeAndAbort(Transfer* transfer) {
    auto entry = running_.extract(transfer);
    if (entry.empty()) return;  // completed already
    curl_multi_remove_handle(multi_.get(), transfer->easy());
    transfer->abort();
}

void Engine::removeAndFail(Transfer* transfer) {
    auto entry = running_.extract(transfer);
    if (entry.empty()) return;  // completed already
    curl_multi_remove_handle(multi_.get(), transfer->easy());
    // The transfer's outcome names its consumer's failure.
    transfer->finish(CURLE_WRITE_ERROR);
}

void Engine::finishCompletedTransfers() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        const CURLcode result = message->data.result;
        const auto entry = running_.extract(transfer);  // keeps it alive until it has completed
        curl_multi_remove_handle(multi_.get(), transfer->easy());
        // A transfer stopped by its body callback on cancellation ends as cancelled.
        if (transfer->cancelRequested()) {
            transfer->abort();
        } else {
            transfer->finish(result);
        }
    }
}

void Engine::abortStalledHandshakes() {
    const auto now = Transfer::Clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
        Transfer& transfer = *it->second.transfer;
        if (!transfer.tlsHandshakeOverdue(now)) {
            ++it;
            continue;
        }
        curl_multi_remove_handle(multi_.get(), transfer.easy());
        transfer.failRequest("TLS handshake timeout");
        it = running_.erase(it);
    }
}

std::optional<int> Engine::pollTimeoutMs() {
    if (!running_.empty()) {
        idleSince_.reset();
        const bool settingUp = std::any_of(running_.begin(), running_.end(), [](const auto& entry) {
            return entry.second.transfer->settingUpConnection();
        });
        return settingUp ? kHandshakePollMs : kBusyPollMs;
    }
    const auto now = Transfer::Clock::now();
    if (!idleSince_) idleSince_ = now;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*idleSince_ + idlePoolLifetime_ - now);
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
}

bool Engine::closeIdlePool() {
    std::lock_guard lock(queueMutex_);
    if (!queue_.empty()) return false;
    multi_.reset();
    idleSince_.reset();
    return true;
}

void Engine::abortEverything() {
    for (auto& [raw, entry] : running_) {
        curl_multi_remove_handle(multi_.get(), raw->easy());
        raw->abort();
    }
    running_.clear();
    // Commands that arrived too late still owe their transfers a completion.
    std::lock_guard lock(queueMutex_);
    for (auto& command : queue_) {
        if (command.kind == Command::Kind::Start) command.transfer->abort();
    }
    queue_.clear();
}

}  // namespace https::detail
