#include "http/credential_checks.hpp"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

namespace asio = boost::asio;

namespace {

// Whether the peer of `descriptor` has closed or broken the connection. Bytes it sent
// before closing (a TLS close alert, say) do not hide the close.
bool clientLeft(int descriptor) {
    pollfd watched{descriptor, POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

struct CredentialChecks::Job {
    std::string authorization;
    int descriptor;
    std::list<std::shared_ptr<Job>>::iterator place;
    bool queued = false;
};

CredentialChecks::CredentialChecks(const BasicAuth& auth, std::size_t maxWaiting)
    : auth_(auth), maxWaiting_(maxWaiting) {}

CredentialChecks::~CredentialChecks() {
    thread_.join();
}

bool CredentialChecks::admit(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= maxWaiting_) {
        // Places held for clients that have gone are given up before anyone is refused.
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (clientLeft((*it)->descriptor)) {
                (*it)->queued = false;
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        if (waiting_.size() >= maxWaiting_) return false;
    }
    job->place = waiting_.insert(waiting_.end(), job);
    job->queued = true;
    return true;
}

bool CredentialChecks::run(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lock(mutex_);
        if (job->queued) waiting_.erase(job->place);
        job->queued = false;
    }
    // The connection awaiting this check still holds the socket, so the descriptor is its.
    if (clientLeft(job->descriptor)) return false;
    return auth_.allows(job->authorization);
}

asio::awaitable<std::optional<bool>> CredentialChecks::check(std::string authorization,
                                                             int descriptor) {
    auto job = std::make_shared<Job>(Job{std::move(authorization), descriptor, {}});
    const bool admitted = admit(job);
    if (!admitted) co_return std::nullopt;
    // A member coroutine, not a lambda: the frame keeps its own copy of the job, and no
    // temporary with a destructor stands in the awaited expression (g++ 12 destroys those
    // twice).
    asio::awaitable<bool> work = runThere(std::move(job));
    const bool allowed =
        co_await asio::co_spawn(thread_.get_executor(), std::move(work), asio::use_awaitable);
    co_return allowed;
}

asio::awaitable<bool> CredentialChecks::runThere(std::shared_ptr<Job> job) {
    co_return run(job);
}

}  // namespace http
