/*
 * Folds many ends of activity into one delayed heap trim. The first activityEnded after a trim
 * sets the flag and posts a timer wait onto the object's strand; later calls return at once until
 * the wait fires, clears the flag and trims.
 */
#include "http/memory_return.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/glibc_heap.hpp"

namespace http {

std::shared_ptr<MemoryReturn> MemoryReturn::create(boost::asio::any_io_executor executor,
                                                   std::chrono::milliseconds delay) {
    // Only through create, since shared_from_this in activityEnded needs an owning shared_ptr.
    return std::shared_ptr<MemoryReturn>(new MemoryReturn(std::move(executor), delay));
}

MemoryReturn::MemoryReturn(boost::asio::any_io_executor executor, std::chrono::milliseconds delay)
    : timer_(boost::asio::make_strand(executor)), delay_(delay) {}

void MemoryReturn::activityEnded() {
    // exchange lets exactly one of several concurrent callers schedule the trim.
    if (scheduled_.exchange(true)) return;
    // The captured shared_ptr keeps the object alive until the trim has run.
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
        self->timer_.expires_after(self->delay_);
        // The error is ignored, so a cancelled wait trims too.
        self->timer_.async_wait([self](const boost::system::error_code&) {
            // Cleared first: activity that ends during the trim schedules the next one.
            self->scheduled_ = false;
            base::glibcHeapTrim();
        });
    });
}

}  // namespace http
