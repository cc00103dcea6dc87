#include "session/gather.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/one_shot.hpp"

namespace {

using Clock = PanoramaGather::Clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to the millisecond, for records.
double rounded(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

// The result of `shot`, or null when `deadline` comes first.
template <class T>
boost::asio::awaitable<T> waitUntil(const base::OneShot<T>& shot, Clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (auto ready = shot.peek()) co_return std::move(*ready);
    if (deadline == Clock::time_point::max()) co_return co_await shot.wait();
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, deadline);
    auto race = shot.wait() || timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return T{};
}

// How each query of `shots` ended, into `outcomes`, waited for one after the other until
// `deadline`; null for a query that had not ended by then.
template <std::size_t I = 0, class Shots, class Outcomes>
boost::asio::awaitable<void> waitForAll(const Shots& shots, Outcomes& outcomes,
                                        Clock::time_point deadline) {
    if constexpr (I < std::tuple_size_v<Outcomes>) {
        std::get<I>(outcomes) = co_await waitUntil(std::get<I>(shots), deadline);
        co_await waitForAll<I + 1>(shots, outcomes, deadline);
    }
    co_return;
}

// Where each query of a run publishes how it ended.
template <class Rows>
struct ShotsOf;
template <class... Rows>
struct ShotsOf<std::tuple<Rows...>> {
    using type =
        std::tuple<base::OneShot<std::shared_ptr<const QueryOutcome<typename Rows::Map>>>...>;
};

constexpr auto kQueryIndices = std::make_index_sequence<kQueries.size()>();

// Calls `each.template operator()<I>()` for the index I of every query, in order.
template <class Each, std::size_t... I>
void forEachQuery(Each&& each, std::index_sequence<I...>) {
    (each.template operator()<I>(), ...);
}
template <class Each>
void forEachQuery(Each&& each) {
    forEachQuery(each, kQueryIndices);
}

}  // namespace

struct PanoramaGather::Run {
    explicit Run(boost::asio::any_io_executor executor)
        : strand(boost::asio::make_strand(std::move(executor))) {}

    // The queries run here, and the cancellation is emitted here: a signal is for one thread.
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal cancel;
    const Clock::time_point started = Clock::now();
    ShotsOf<QueryRows>::type shots;  // how each query ended, in the order of the table
    const std::shared_ptr<SharedDevices> devices = std::make_shared<SharedDevices>();
    // Under the gather's mutex: the scrapes waiting on this run, whether it has ended, and
    // whether a scrape assembles its device families.
    std::size_t scrapes = 0;
    bool ended = false;
    bool devicesTaken = false;
    // On the strand: whether the queries' coroutine has ended, after which its cancellation
    // slot must not be used.
    bool stopped = false;
};

// A scrape's part in a run, from joining it to leaving it, whichever way it leaves.
class PanoramaGather::Membership {
  public:
    Membership(PanoramaGather& gather, std::shared_ptr<Run> run)
        : gather_(gather), run_(std::move(run)) {}
    ~Membership() { gather_.leave(run_); }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

  private:
    PanoramaGather& gather_;
    std::shared_ptr<Run> run_;
};

PanoramaGather::PanoramaGather(Panorama& pano, KeyRenewal& renewal, GatherCounters& counters,
                               KeepAlive keepAlive)
    : pano_(pano), renewal_(renewal), counters_(counters), keepAlive_(std::move(keepAlive)) {}

boost::asio::awaitable<GatherView> PanoramaGather::serve(Clock::time_point deadline,
                                                         bool sharesDevices) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto start = Clock::now();
    // Made before the lock, so that nothing between joining the run and the membership that
    // leaves it can throw: a run that a scrape joined and never left would be joined by every
    // later scrape and ended by none.
    auto fresh = std::make_shared<Run>(executor);
    std::shared_ptr<Run> run;
    bool joined = false;
    {
        std::lock_guard lock(mutex_);
        joined = current_ != nullptr;
        if (!joined) current_ = std::move(fresh);
        run = current_;
        ++run->scrapes;
    }
    Membership membership(*this, run);
    if (joined) {
        counters_.countJoined();
    } else {
        // The run belongs to no scrape: it ends when its queries end, or when the last scrape
        // waiting on it leaves (leave). It is started outside the lock: it may run on this
        // thread at once, up to its end when no query is sent.
        boost::asio::co_spawn(
            run->strand, runQueries(run),
            boost::asio::bind_cancellation_slot(
                run->cancel.slot(), [this, run, owner = keepAlive_ ? keepAlive_() : nullptr](
                                        std::exception_ptr failure) {
                    if (failure) finish(run);
                }));
    }

    GatherView view;
    std::exception_ptr failure;
    try {
        co_await waitForAll(run->shots, view.outcomes, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    view.seconds = secondsSince(start);
    if (failure) {
        const boost::asio::cancellation_state cancellation =
            co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            counters_.countCancelled();
            std::string open;
            forEachQuery([&]<std::size_t I>() {
                if (std::get<I>(run->shots).peek()) return;
                if (!open.empty()) open += ", ";
                open += kQueries[I].name;
            });
            pano_.log.warn(
                "Scrape cancelled after ", rounded(view.seconds),
                " s: its client has gone; queries still open: ", open.empty() ? "none" : open, ".");
        }
        std::rethrow_exception(failure);
    }
    forEachQuery([&]<std::size_t I>() {
        if (std::get<I>(view.outcomes)) return;
        counters_.countFailure(kQueries[I].query);
        pano_.log.warn(kQueries[I].name, " query failed for a scrape: no answer within the ",
                       rounded(view.seconds), " s it had before its deadline.");
    });
    if (view.allEnded()) {
        view.devices = run->devices;
        if (sharesDevices) {
            std::lock_guard lock(mutex_);
            view.assemblesDevices = !std::exchange(run->devicesTaken, true);
        }
    }
    co_return view;
}

boost::asio::awaitable<void> PanoramaGather::runQueries(std::shared_ptr<Run> run) {
    using namespace boost::asio::experimental::awaitable_operators;
    // No query goes out without a key that Panorama may accept: while key requests are held
    // or deferred, the gather fails at once, and the record of the hold or the back-off
    // tells why.
    const RenewalOutcome key = co_await renewal_.ready();
    if (!key.renewed) {
        const double seconds = secondsSince(run->started);
        forEachQuery([&]<std::size_t I>() {
            using Map = typename QueryRowAt<I>::Map;
            counters_.countFailure(kQueries[I].query);
            std::get<I>(run->shots)
                .set(std::make_shared<const QueryOutcome<Map>>(
                    QueryOutcome<Map>{{}, false, seconds}));
        });
        finish(run);
        co_return;
    }
    // The queries run side by side; each one is bounded by the request time-out of the
    // client and has logged its own failure, so this wait always ends.
    co_await publishAll(run, kQueryIndices);
    finish(run);
}

template <std::size_t... I>
boost::asio::awaitable<void> PanoramaGather::publishAll(std::shared_ptr<Run> run,
                                                        std::index_sequence<I...>) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto all = (publish<I>(run) && ...);
    co_await std::move(all);
}

template <std::size_t I>
boost::asio::awaitable<void> PanoramaGather::publish(std::shared_ptr<Run> run) {
    using Row = QueryRowAt<I>;
    using Map = typename Row::Map;
    QueryResult<Map> result = co_await Row::ask(pano_, renewal_);
    if (!result.succeeded) counters_.countFailure(Row::query);
    std::get<I>(run->shots)
        .set(std::make_shared<const QueryOutcome<Map>>(QueryOutcome<Map>{
            std::move(result.map), result.succeeded, secondsSince(run->started)}));
}

// The run has ended, with both queries or early (on its strand): the next scrape starts a new
// one. A scrape still waiting on a query that never ended gets a failed one.
void PanoramaGather::finish(const std::shared_ptr<Run>& run) {
    run->stopped = true;
    {
        std::lock_guard lock(mutex_);
        run->ended = true;
        if (current_ == run) current_.reset();
    }
    forEachQuery([&]<std::size_t I>() {
        using Map = typename QueryRowAt<I>::Map;
        std::get<I>(run->shots).set(std::make_shared<const QueryOutcome<Map>>());
    });
}

void PanoramaGather::leave(const std::shared_ptr<Run>& run) {
    {
        std::lock_guard lock(mutex_);
        if (--run->scrapes != 0 || run->ended) return;
        // Nobody waits for these queries any more; a scrape from now on starts afresh.
        run->ended = true;
        if (current_ == run) current_.reset();
    }
    boost::asio::post(run->strand, [run] {
        if (!run->stopped) run->cancel.emit(boost::asio::cancellation_type::terminal);
    });
}
