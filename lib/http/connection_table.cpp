/*
 * Bounds the open connections under one mutex, with a list of the waiting ones, oldest first. Each
 * connection calls admit once, then waiting and working as it goes idle and busy, and release at
 * the end; once a slot is evicted, every later call treats it as gone.
 */
#include "http/connection_table.hpp"

#include <boost/asio/post.hpp>

namespace http {

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::admit(
    boost::asio::any_io_executor executor) {
    auto slot = std::make_shared<Slot>(std::move(executor));
    std::shared_ptr<Slot> evicted;
    {
        std::lock_guard lock(mutex_);
        // At the limit the oldest waiting slot gives up its place: open_ drops by one and rises
        // again for the new slot, so it stays at the limit. With a limit of 0 every admit returns
        // null.
        if (open_ >= limit_) {
            if (waiting_.empty()) return nullptr;
            evicted = std::move(waiting_.front());
            waiting_.pop_front();
            evicted->waiting_ = false;
            evicted->evicted_ = true;
            --open_;
        }
        ++open_;
        // A new connection has sent nothing yet: it waits from the start.
        slot->waiting_ = true;
        slot->place_ = waiting_.insert(waiting_.end(), slot);
    }
    // Posted after the lock is released, so the closer never runs while mutex_ is held.
    if (evicted) {
        // The closer belongs to the connection's executor, which also clears it at the end.
        boost::asio::post(evicted->executor_, [evicted] {
            if (evicted->closer) evicted->closer();
        });
    }
    return slot;
}

void ConnectionTable::waiting(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    if (slot->evicted_ || slot->waiting_) return;
    slot->waiting_ = true;
    slot->place_ = waiting_.insert(waiting_.end(), slot);
}

bool ConnectionTable::admitted(const std::shared_ptr<Slot>& slot) const {
    std::lock_guard lock(mutex_);
    return !slot->evicted_;
}

bool ConnectionTable::working(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    if (slot->evicted_) return false;
    if (slot->waiting_) {
        waiting_.erase(slot->place_);
        slot->waiting_ = false;
    }
    return true;
}

void ConnectionTable::release(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    // An evicted slot was already taken off open_ in admit, so releasing it again changes nothing.
    if (slot->evicted_) return;
    if (slot->waiting_) waiting_.erase(slot->place_);
    slot->waiting_ = false;
    slot->evicted_ = true;
    --open_;
}

std::size_t ConnectionTable::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace http
