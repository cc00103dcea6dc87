#include "https/worker.hpp"

#include <algorithm>
#include <stdexcept>

namespace https::detail {
namespace {

// Longest wait between two looks at the transfers; libcurl's own timers shorten it.
constexpr int kIdlePollMs = 1000;
// While a connection is being set up the TLS handshake bound is checked this often.
constexpr int kHandshakePollMs = 50;

// libcurl keeps one limit per connection cache. It counts connections in use too, but when a
// transfer ends and the cache is over the limit, it closes the oldest idle connection only;
// so the limit bounds the idle connections that stay and never the ones in use. There is no
// per-host limit: the per-host one is applied to the whole cache, which is exact for a client
// that talks to one host and stricter otherwise. Each worker has a cache of its own, so the
// limit is divided among them, but no worker keeps fewer than one.
long idleConnectionsPerWorker(const ClientOptions& options) {
    const auto limit = std::min(options.maxIdleConnections, options.maxIdleConnectionsPerHost);
    const auto workers = std::max(1u, options.workerThreads);
    return static_cast<long>(std::max<std::size_t>(1, limit / workers));
}

}  // namespace

Worker::Worker(const ClientOptions& options) : multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, idleConnectionsPerWorker(options));
    thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    thread_.join();
}

void Worker::start(std::shared_ptr<Transfer> transfer) {
    push({Command::Kind::Start, std::move(transfer)});
}

void Worker::cancel(std::shared_ptr<Transfer> transfer) {
    if (transfer) transfer->requestCancel();
    push({Command::Kind::Cancel, std::move(transfer)});
}

void Worker::push(Command command) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_.get());
}

void Worker::run() {
    while (applyCommands()) {
        int stillRunning = 0;
        curl_multi_perform(multi_.get(), &stillRunning);
        finishCompletedTransfers();
        abortStalledHandshakes();
        curl_multi_poll(multi_.get(), nullptr, 0, pollTimeoutMs(), nullptr);
    }
    for (auto& [raw, transfer] : running_) {
        curl_multi_remove_handle(multi_.get(), transfer->easy());
        transfer->abort();
    }
    running_.clear();
    // Commands that arrived too late still owe their transfers a completion.
    std::lock_guard lock(queueMutex_);
    for (auto& command : queue_) {
        if (command.kind == Command::Kind::Start) command.transfer->abort();
    }
    queue_.clear();
}

bool Worker::applyCommands() {
    std::deque<Command> commands;
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) return false;
        commands.swap(queue_);
    }
    for (auto& command : commands) {
        Transfer* transfer = command.transfer.get();
        if (!transfer) continue;
        if (command.kind == Command::Kind::Cancel) {
            if (running_.erase(transfer) == 0) continue;  // completed already
            curl_multi_remove_handle(multi_.get(), transfer->easy());
            transfer->abort();
            continue;
        }
        if (transfer->setupResult() != CURLE_OK) {
            transfer->finish(transfer->setupResult());
            continue;
        }
        if (curl_multi_add_handle(multi_.get(), transfer->easy()) != CURLM_OK) {
            transfer->finish(CURLE_FAILED_INIT);
            continue;
        }
        running_.emplace(transfer, std::move(command.transfer));
    }
    return true;
}

void Worker::finishCompletedTransfers() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        const CURLcode result = message->data.result;
        auto owner = running_.extract(transfer);
        curl_multi_remove_handle(multi_.get(), transfer->easy());
        // A transfer stopped by its body callback on cancellation ends as cancelled.
        if (transfer->cancelRequested()) {
            transfer->abort();
        } else {
            transfer->finish(result);
        }
    }
}

void Worker::abortStalledHandshakes() {
    const auto now = Transfer::Clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
        Transfer& transfer = *it->second;
        if (!transfer.tlsHandshakeOverdue(now)) {
            ++it;
            continue;
        }
        curl_multi_remove_handle(multi_.get(), transfer.easy());
        transfer.failTlsHandshake();
        it = running_.erase(it);
    }
}

int Worker::pollTimeoutMs() const {
    const bool settingUp = std::any_of(running_.begin(), running_.end(), [](const auto& entry) {
        return entry.second->settingUpConnection();
    });
    return settingUp ? kHandshakePollMs : kIdlePollMs;
}

}  // namespace https::detail
