// One gather of a Panorama at a time: the queries of the table (queryRows.hpp) that a scrape
// needs, shared by every scrape that arrives while they run, and the device families made
// from their answers, assembled once for all of them. Nothing is kept once both queries have
// ended and the scrapes are served: the next scrape asks Panorama afresh. Each scrape waits by its
// own deadline and takes whatever has ended by then; the queries are cancelled when the last scrape
// waiting on them leaves. The failed queries and the scrapes that joined or were cancelled are
// counted where they happen (GatherCounters).
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/one_shot.hpp"
#include "metrics/model.hpp"
#include "panorama/panoGetTokenKey.hpp"
#include "panorama/panorama.hpp"
#include "panorama/queries.hpp"
#include "panorama/queryRows.hpp"

// What the gathers of one Panorama did since start, counted as it happens.
class GatherCounters {
  public:
    // A failed query: once per gather, and once more for each scrape whose deadline came
    // before the query's answer.
    void countFailure(Query query) { ++failures_[static_cast<std::size_t>(query)]; }
    // A scrape served by a gather that another scrape had started.
    void countJoined() { ++joined_; }
    // A scrape whose client left before it was answered.
    void countCancelled() { ++cancelled_; }

    std::uint64_t failures(Query query) const {
        return failures_[static_cast<std::size_t>(query)].load();
    }
    std::uint64_t joined() const { return joined_.load(); }
    std::uint64_t cancelled() const { return cancelled_.load(); }

  private:
    std::array<std::atomic<std::uint64_t>, kQueries.size()> failures_{};
    std::atomic<std::uint64_t> joined_{0};
    std::atomic<std::uint64_t> cancelled_{0};
};

// How one query of a gather ended; shared, read-only, by every scrape of the gather.
template <class Map>
struct QueryOutcome {
    std::optional<Map> map;  // absent when the query delivered nothing
    bool succeeded = false;
    double seconds = 0;  // from the start of the gather to the end of the query
};

// The device families of one gather, assembled by the first scrape that both queries ended
// for and awaited by the others; null when assembling failed (each scrape then makes its own).
using SharedDevices = base::OneShot<metrics::SharedFamilies>;

// How every query of a gather ended, one element per row of the query table, in its order.
template <class Rows>
struct OutcomesOf;
template <class... Rows>
struct OutcomesOf<std::tuple<Rows...>> {
    using type = std::tuple<std::shared_ptr<const QueryOutcome<typename Rows::Map>>...>;
};
using GatherOutcomes = OutcomesOf<QueryRows>::type;

// What one scrape got from the gather it was served by. A query that had not ended by the
// scrape's deadline is null here and failed for this scrape.
struct GatherView {
    GatherOutcomes outcomes;
    template <Query query>
    const auto& outcome() const {
        return std::get<static_cast<std::size_t>(query)>(outcomes);
    }
    // Whether every query ended for this scrape.
    bool allEnded() const {
        return std::apply([](const auto&... each) { return (... && (each != nullptr)); }, outcomes);
    }
    double seconds = 0;  // how long this scrape waited
    // Set when both queries ended for this scrape: the gather's device families, which this
    // scrape assembles when `assemblesDevices`, else waits for.
    std::shared_ptr<SharedDevices> devices;
    bool assemblesDevices = false;
};

class PanoramaGather {
  public:
    using Clock = std::chrono::steady_clock;

    // All three must outlive the gather; `keepAlive` keeps them alive while queries run.
    PanoramaGather(Panorama& pano, KeyRenewal& renewal, GatherCounters& counters,
                   KeepAlive keepAlive = {});
    PanoramaGather(const PanoramaGather&) = delete;
    PanoramaGather& operator=(const PanoramaGather&) = delete;

    // Joins the gather in flight, or starts one, and waits for both queries until
    // `deadline`. A query still open at the deadline is logged (warn) and counted as failed for
    // this scrape. When the awaiting scrape is cancelled, a warn record names how long it ran
    // and the queries still open, and the cancellation propagates. Only a scrape that
    // `sharesDevices` can be given the gather's device families to assemble (and must then
    // set them, whatever happens): the others make their own samples.
    boost::asio::awaitable<GatherView> serve(Clock::time_point deadline, bool sharesDevices);

  private:
    struct Run;
    class Membership;

    boost::asio::awaitable<void> runQueries(std::shared_ptr<Run> run);
    template <std::size_t... I>
    boost::asio::awaitable<void> publishAll(std::shared_ptr<Run> run, std::index_sequence<I...>);
    template <std::size_t I>
    boost::asio::awaitable<void> publish(std::shared_ptr<Run> run);
    void finish(const std::shared_ptr<Run>& run);
    void leave(const std::shared_ptr<Run>& run);

    Panorama& pano_;
    KeyRenewal& renewal_;
    GatherCounters& counters_;
    const KeepAlive keepAlive_;
    std::mutex mutex_;
    std::shared_ptr<Run> current_;  // the gather in flight, if any
};
