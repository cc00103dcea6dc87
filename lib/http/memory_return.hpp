// Gives memory back to the system once a burst of work is over. glibc's allocator keeps the
// pages it freed inside its arenas for reuse, so after a burst of connections or scrapes the
// process would keep the burst's peak resident for good; a trim a moment after activity stops
// hands those pages back, at most once per quiet period.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace http {

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
  public:
    // Trims `delay` after the first activity that ends following a trim.
    static std::shared_ptr<MemoryReturn> create(boost::asio::any_io_executor executor,
                                                std::chrono::milliseconds delay);

    // A request or a connection has ended.
    void activityEnded();

  private:
    MemoryReturn(boost::asio::any_io_executor executor, std::chrono::milliseconds delay);

    boost::asio::steady_timer timer_;  // used on its own strand only
    std::chrono::milliseconds delay_;
    std::atomic<bool> scheduled_{false};
};

}  // namespace http
