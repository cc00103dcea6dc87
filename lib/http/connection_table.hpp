// The bound on a server's open connections. Every accepted connection takes a place; at the
// bound, the connection that has been waiting longest (for its first request or, between
// requests, for its next one, until that request has fully arrived) is closed to make room, so that
// a client that connects to ask something can always get in however many connections sit silent.
// When every place is held by a connection that is reading, being answered or writing, the new
// connection is refused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace http {

class ConnectionTable {
  public:
    // One connection's place.
    class Slot {
      public:
        explicit Slot(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

        // What closes the connection when it is picked to make room; set and cleared on the
        // connection's executor, and called there.
        std::function<void()> closer;

      private:
        friend class ConnectionTable;
        boost::asio::any_io_executor executor_;
        bool waiting_ = false;
        bool evicted_ = false;
        std::list<std::shared_ptr<Slot>>::iterator place_;
    };

    explicit ConnectionTable(std::size_t limit) : limit_(limit) {}

    // A place for a connection served on `executor` (a strand of its own); none when the
    // table is full and no connection in it is waiting.
    std::shared_ptr<Slot> admit(boost::asio::any_io_executor executor);

    // The connection waits for a client's next request, or for the rest of one: it may be
    // closed to make room from now on.
    void waiting(const std::shared_ptr<Slot>& slot);
    // Whether the connection still has its place. False once it was picked to make room: it
    // must then close.
    bool admitted(const std::shared_ptr<Slot>& slot) const;
    // The connection has a complete request to work on. False when it was picked to make
    // room meanwhile: it must then close.
    bool working(const std::shared_ptr<Slot>& slot);
    // The connection has ended; its place is free.
    void release(const std::shared_ptr<Slot>& slot);

    std::size_t open() const;

  private:
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::list<std::shared_ptr<Slot>> waiting_;  // longest waiting first
};

}  // namespace http
