// Runs the bcrypt checks of basic authentication on a thread of their own, away from the
// threads that serve, with a short queue: a check is only worth its cost while its client
// is there to read the answer, and a flood of wrong passwords must neither pile up work nor
// hold up a real login behind thousands of others.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/basic_auth.hpp"

namespace http {

class CredentialChecks {
  public:
    // `maxWaiting`: checks that may wait for the thread besides the one it runs.
    CredentialChecks(const BasicAuth& auth, std::size_t maxWaiting);
    ~CredentialChecks();
    CredentialChecks(const CredentialChecks&) = delete;
    CredentialChecks& operator=(const CredentialChecks&) = delete;

    // Whether `authorization` carries the credentials of a user, checked for the client on
    // socket `descriptor`; none when the queue is full, at once. A check whose client has
    // closed its side of the connection by the time its turn comes is not run and says no.
    boost::asio::awaitable<std::optional<bool>> check(std::string authorization, int descriptor);

  private:
    struct Job;

    bool admit(const std::shared_ptr<Job>& job);
    bool run(const std::shared_ptr<Job>& job);
    // `run` as a coroutine of its own, for the checking thread.
    boost::asio::awaitable<bool> runThere(std::shared_ptr<Job> job);

    const BasicAuth& auth_;
    std::size_t maxWaiting_;
    std::mutex mutex_;
    std::list<std::shared_ptr<Job>> waiting_;
    boost::asio::thread_pool thread_{1};
};

}  // namespace http
