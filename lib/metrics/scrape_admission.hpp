// What the endpoint decides about a scrape before any work: whether it may start at all
// (the bound on concurrent scrapes), and by when it must be answered (the scraper's own
// time-out, from X-Prometheus-Scrape-Timeout-Seconds).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

namespace metrics {

// The time-out that a scrape header announces, in seconds: a finite decimal number above
// zero, surrounded by optional blanks. Anything else is no time-out.
std::optional<double> parseScrapeTimeout(std::string_view header);

// When a scrape whose scraper waits `timeoutSeconds` from `received` must be answered: a
// tenth of the time-out earlier, at most half a second, which leaves the answer time to be
// encoded and sent.
std::chrono::steady_clock::time_point scrapeDeadline(std::chrono::steady_clock::time_point received,
                                                     double timeoutSeconds);

// The scrapes being served, bounded: a place is taken before any work and given back when
// the scrape has been answered or has failed, whichever way it leaves.
class ScrapeLimit {
  public:
    explicit ScrapeLimit(unsigned most) : most_(most) {}

    class Place {
      public:
        explicit Place(ScrapeLimit* limit) : limit_(limit) {}
        ~Place() {
            if (limit_) --limit_->serving_;
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        explicit operator bool() const { return limit_ != nullptr; }

      private:
        ScrapeLimit* limit_;
    };

    // A place, or an empty one when `most` scrapes are being served already.
    Place take() {
        if (serving_.fetch_add(1) >= most_) {
            --serving_;
            return Place(nullptr);
        }
        return Place(this);
    }

    unsigned most() const { return most_; }

  private:
    const unsigned most_;
    std::atomic<unsigned> serving_{0};
};

}  // namespace metrics
