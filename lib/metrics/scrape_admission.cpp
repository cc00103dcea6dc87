/*
 * Reads the time-out a scraper announces, turns it into a deadline for the answer, and bounds the
 * scrapes served at once. One mutex guards the ScrapeLimit counters serving_, further_ and users_,
 * along with each Share's held_. A Share counts as one user for as long as it lives. take hands
 * back a Place whose destructor calls giveBack, so each granted place is released exactly once,
 * through the Share it was taken with.
 */
#include "metrics/scrape_admission.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/trim.hpp"

namespace metrics {

std::optional<double> parseScrapeTimeout(std::string_view header) {
    header = base::trimBlanks(header);
    double seconds = 0;
    const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), seconds,
                                              std::chars_format::fixed);
    // A partial parse counts as no time-out, so "10s" and "1,5" are refused; the fixed format also
    // stops "1e3" at the 'e'.
    if (error != std::errc() || end != header.data() + header.size()) return std::nullopt;
    // from_chars can read an infinity or NaN, and it accepts a leading '-'. This check turns
    // those, and zero, into no time-out.
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    return seconds;
}

std::chrono::steady_clock::time_point scrapeDeadline(std::chrono::steady_clock::time_point received,
                                                     double timeoutSeconds) {
    // A 2 s time-out gives a margin of 0.2 and a deadline 1.8 s after receipt. A 10 s time-out
    // hits the 0.5 cap, leaving 9.5 s.
    const double margin = std::min(0.5, timeoutSeconds / 10);
    // A time-out of years is as good as none; the bound keeps the duration in range.
    const double seconds = std::min(timeoutSeconds - margin, 1e9);
    return received + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
}

ScrapeLimit::ScrapeLimit(unsigned most) : most_(most), mostFurther_(most / 2) {}

ScrapeLimit::Share::Share(ScrapeLimit& limit) : limit_(limit) {
    std::lock_guard lock(limit_.mutex_);
    ++limit_.users_;
}

ScrapeLimit::Share::~Share() {
    std::lock_guard lock(limit_.mutex_);
    --limit_.users_;
}

ScrapeLimit::Place ScrapeLimit::take(Share& share) {
    std::lock_guard lock(mutex_);
    // The overall bound applies to first and further scrapes alike.
    if (serving_ >= most_) return Place(nullptr, nullptr);
    const bool further = share.held_ > 0;
    // A user alone skips the half rule. With most 4, mostFurther_ is 2: with another user present,
    // one first place plus two further places gives three, as the test expects.
    if (further && users_ > 1 && further_ >= mostFurther_) return Place(nullptr, nullptr);
    ++serving_;
    if (further) ++further_;
    ++share.held_;
    return Place(this, &share);
}

void ScrapeLimit::giveBack(Share& share) {
    std::lock_guard lock(mutex_);
    --serving_;
    // Which of a user's places is its first does not matter: one beyond it goes.
    if (share.held_ > 1) --further_;
    --share.held_;
}

}  // namespace metrics
