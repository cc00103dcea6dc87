// What the endpoint decides about a scrape before any work: whether it may start at all
// (the bound on concurrent scrapes), and by when it must be answered (the scraper's own
// time-out, from X-Prometheus-Scrape-Timeout-Seconds).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace metrics {

// The time-out that a scrape header announces, in seconds: a finite decimal number above
// zero, surrounded by optional blanks. Anything else is no time-out.
std::optional<double> parseScrapeTimeout(std::string_view header);

// When a scrape whose scraper waits `timeoutSeconds` from `received` must be answered: a
// tenth of the time-out earlier, at most half a second, which leaves the answer time to be
// encoded and sent.
std::chrono::steady_clock::time_point scrapeDeadline(std::chrono::steady_clock::time_point received,
                                                     double timeoutSeconds);

// The scrapes being served, bounded, with places shared fairly among their users (the /metrics
// endpoint, each target of /probe): a user's first scrape gets a place whenever one is free,
// while the further scrapes of users that have one under way hold at most half of the places
// together, when there are other users. So no set of busy users can refuse a scrape of an idle
// one while any place is free, a flooded user is refused first, and a few flooded users leave
// places to the others; a user alone has every place. A place is taken before any work and
// given back when the scrape has been answered or has failed, whichever way it leaves.
class ScrapeLimit {
  public:
    explicit ScrapeLimit(unsigned most);
    ScrapeLimit(const ScrapeLimit&) = delete;
    ScrapeLimit& operator=(const ScrapeLimit&) = delete;

    // One user of the limit and its places; it must outlive them, and the limit it.
    class Share {
      public:
        explicit Share(ScrapeLimit& limit);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

      private:
        friend class ScrapeLimit;
        ScrapeLimit& limit_;
        unsigned held_ = 0;  // under the limit's mutex
    };

    class Place {
      public:
        Place(ScrapeLimit* limit, Share* share) : limit_(limit), share_(share) {}
        ~Place() {
            if (limit_) limit_->giveBack(*share_);
        }
        Place(Place&& other) noexcept
            : limit_(std::exchange(other.limit_, nullptr)), share_(other.share_) {}
        Place& operator=(Place&&) = delete;
        explicit operator bool() const { return limit_ != nullptr; }

      private:
        ScrapeLimit* limit_;
        Share* share_;
    };

    // A place for a scrape of `share`'s user (a Share of this limit), or an empty one when the
    // rule above refuses it.
    Place take(Share& share);

    unsigned most() const { return most_; }

  private:
    void giveBack(Share& share);

    const unsigned most_;
    // Places that the further scrapes of busy users may hold together.
    const unsigned mostFurther_;
    std::mutex mutex_;
    unsigned serving_ = 0;
    unsigned further_ = 0;  // places held beyond their users' first
    unsigned users_ = 0;
};

}  // namespace metrics
