/*
 * Runs configuration reloads on one background thread and answers each request once. request
 * registers a Waiter with a deadline timer and wakes the thread. serve takes every pending waiter
 * as a batch, and reloadFor prepares the new configuration, claims the batch if no deadline has
 * passed, commits, and answers all of them with one outcome. A waiter's timer answers it with a
 * failure if it fires first, and the answered and claimed flags, read under State::mutex, decide
 * which side wins. Gauges keeps the latest result for /metrics; the HTTP handler and the SIGHUP
 * watcher feed the same queue.
 */
#include "service/reload.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <system_error>

#include "base/one_shot.hpp"
#include "http/plain_text.hpp"
#include "log/log.hpp"
#include "service/servingSettings.hpp"

namespace {

// Wall-clock time as fractional seconds, the unit of the timestamp gauge.
double secondsSinceEpoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

metrics::DescPtr gaugeDesc(std::string name, std::string help) {
    return std::make_shared<const metrics::Desc>(
        metrics::Desc{std::move(name), std::move(help), {}, {}});
}

}  // namespace

class ConfigReload::Gauges : public metrics::Collector {
  public:
    Gauges()
        : successfulDesc_(gaugeDesc("panos_exporter_config_last_reload_successful",
                                    "Whether the latest reload of the configuration succeeded (1) "
                                    "or not (0).")),
          timestamp_(gaugeDesc("panos_exporter_config_last_reload_success_timestamp_seconds",
                               "When the configuration was last loaded with success, in "
                               "seconds since the Unix epoch.")) {}

    // Only a success moves the timestamp, so after a failure it still shows when the configuration
    // last loaded.
    void record(bool succeeded) {
        successful_ = succeeded;
        if (succeeded) lastSuccess_ = secondsSinceEpoch();
    }

    void Describe(metrics::DescriptorSink& ch) const override {
        ch.push_back(successfulDesc_);
        ch.push_back(timestamp_);
    }

    boost::asio::awaitable<void> Collect(metrics::SampleSink& ch) override {
        constexpr auto gauge = metrics::MetricType::Gauge;
        const auto none = metrics::ownedLabelValues({});
        ch.push_back({successfulDesc_, gauge, none, successful_.load() ? 1.0 : 0.0});
        ch.push_back({timestamp_, gauge, none, lastSuccess_.load()});
        co_return;
    }

  private:
    metrics::DescPtr successfulDesc_;
    metrics::DescPtr timestamp_;
    // Starts as true and at construction time, so before any reload the gauges report the
    // configuration loaded at start as a success.
    std::atomic<bool> successful_{true};
    std::atomic<double> lastSuccess_{secondsSinceEpoch()};
};

// One request for a reload, answered once: by the reload that serves it, or by its time limit.
struct ConfigReload::Waiter {
    std::function<void(const Outcome&)> done;
    // Fixed when the request is made: that moment plus the time limit.
    std::chrono::steady_clock::time_point deadline;
    // The timer's handler holds the waiter that owns the timer, so both live until the handler has
    // run.
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool answered = false;  // under State::mutex
    bool claimed = false;   // a reload is putting its configuration in service for it
    ReloadTrigger trigger = ReloadTrigger::request;
};

// What the reload's thread, the requests and their time limits share.
struct ConfigReload::State {
    State(Prepare prepare, std::chrono::milliseconds timeLimit)
        : prepare(std::move(prepare)), timeLimit(timeLimit), gauges(std::make_shared<Gauges>()) {}

    const Prepare prepare;
    const std::chrono::milliseconds timeLimit;
    const std::shared_ptr<Gauges> gauges;

    std::mutex mutex;
    std::condition_variable asked;
    std::vector<std::shared_ptr<Waiter>> waiting;  // for the next reload
    bool stopping = false;
    bool lateRecorded = false;  // the reload under way has its record for being late

    // Rounds the limit up to whole seconds, e.g. a limit of 1500 ms reads as 2 s.
    std::string lateText() const {
        return "it did not finish within " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(timeLimit).count()) +
               " s (a file that does not answer, such as one on a network mount that hangs?)";
    }

    void recordFailure(const std::string& text) {
        gauges->record(false);
        console::error("Reload failed: ", text, "; the configuration in service stays as it was.");
    }

    // The time limit of `waiter` struck: unless a reload answers it or is putting its
    // configuration in service, it fails now.
    void expire(const std::shared_ptr<Waiter>& waiter) {
        // The waiter is marked answered under the lock before anything else, so a reload finishing
        // at the same moment skips it.
        std::unique_lock lock(mutex);
        if (waiter->answered || waiter->claimed) return;
        waiter->answered = true;
        // Only the first expiry during one reload writes the failure record and sets the gauge;
        // later waiters of the same reload just get the error.
        const bool record = !lateRecorded;
        lateRecorded = true;
        // The log record and done run without the mutex held.
        lock.unlock();
        const std::string text = lateText();
        if (record) recordFailure(text);
        waiter->done(base::Error{text});
    }

    // Serves the requests, one reload at a time, until stopping.
    void serve() {
        for (;;) {
            std::vector<std::shared_ptr<Waiter>> batch;
            {
                std::unique_lock lock(mutex);
                // Wakes for a request or for the destructor's stopping; stopping wins even with
                // requests queued, and those get no reload.
                asked.wait(lock, [this] { return stopping || !waiting.empty(); });
                if (stopping) return;
                // Those whose time ran out waiting for an earlier reload are answered already.
                for (auto& waiter : waiting)
                    if (!waiter->answered) batch.push_back(std::move(waiter));
                waiting.clear();
                // The next reload starts with no late record written, so its first expiry writes
                // one.
                lateRecorded = false;
            }
            if (!batch.empty()) reloadFor(batch);
        }
    }

    // One reload, for every request in `batch`.
    void reloadFor(const std::vector<std::shared_ptr<Waiter>>& batch) {
        // The earliest deadline in the batch bounds the whole reload, so claim fails once any
        // member's time has run out.
        auto deadline = batch.front()->deadline;
        for (const auto& waiter : batch) deadline = std::min(deadline, waiter->deadline);
        // A SIGHUP among the requests makes the reload an operator's.
        ReloadTrigger trigger = ReloadTrigger::request;
        for (const auto& waiter : batch) {
            if (waiter->trigger == ReloadTrigger::hangup) trigger = ReloadTrigger::hangup;
        }
        Outcome outcome;
        std::string success;
        bool late = false;
        // Any exception from prepare or the commit becomes a failed outcome, so the thread
        // survives to serve the next batch.
        try {
            base::Result<Commit> prepared = prepare(trigger);
            if (!prepared) {
                outcome = prepared.error();
            } else if (claim(batch, deadline)) {
                // Runs the commit; the text it returns is the log line of the success.
                success = prepared.value()();
            } else {
                late = true;
                outcome = base::Error{lateText()};
            }
        } catch (...) {
            outcome =
                base::Error{"unexpected failure: " + base::exceptionText(std::current_exception())};
        }
        std::vector<std::shared_ptr<Waiter>> answering;
        bool record = true;
        {
            std::lock_guard lock(mutex);
            for (const auto& waiter : batch) {
                // Waiters that their timers answered in the meantime are left out, so each done
                // runs once.
                if (waiter->answered) continue;
                waiter->answered = true;
                answering.push_back(waiter);
            }
            // A late reload skips its record when an expiry during this reload already wrote one;
            // any other failure is recorded.
            record = !(late && lateRecorded);
        }
        if (outcome) {
            gauges->record(true);
            console::info(success);
        } else if (record) {
            recordFailure(outcome.error().text);
        }
        // The callbacks run after the lock is released, all with the same outcome.
        for (const auto& waiter : answering) waiter->done(outcome);
    }

    // Whether the reload may still put its configuration in service: true, and no time limit
    // answers the batch from now on, unless `deadline` has passed.
    bool claim(const std::vector<std::shared_ptr<Waiter>>& batch,
               std::chrono::steady_clock::time_point deadline) {
        std::lock_guard lock(mutex);
        // Past the deadline the claim is refused even if no timer has fired yet, so the outcome is
        // the same late failure either way.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Waiters already answered stay unclaimed; every other one is left by expire to this
        // reload from here on.
        for (const auto& waiter : batch) waiter->claimed = !waiter->answered;
        return true;
    }
};

ConfigReload::ConfigReload(Prepare prepare, std::chrono::milliseconds timeLimit)
    : state_(std::make_shared<State>(std::move(prepare), timeLimit)) {}

// Sets stopping under the lock so serve cannot miss it between its check and its wait, then joins;
// a reload under way finishes first.
ConfigReload::~ConfigReload() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->asked.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ConfigReload::request(boost::asio::any_io_executor executor,
                           std::function<void(const Outcome&)> done, ReloadTrigger trigger) {
    auto waiter = std::make_shared<Waiter>();
    waiter->done = std::move(done);
    waiter->trigger = trigger;
    waiter->deadline = std::chrono::steady_clock::now() + state_->timeLimit;
    waiter->timer = std::make_unique<boost::asio::steady_timer>(executor, waiter->deadline);
    // The timer is never cancelled: it finds the waiter answered, or answers it.
    waiter->timer->async_wait(
        [state = state_, waiter](const boost::system::error_code&) { state->expire(waiter); });
    std::string refusal;
    {
        std::lock_guard lock(state_->mutex);
        // The thread starts with the first reload, so that a process that never reloads has
        // none, and a thread that cannot be made fails that reload, not the process.
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([state = state_] { state->serve(); });
            } catch (const std::system_error& failure) {
                refusal = std::string("cannot start the reload's thread: ") + failure.what();
                // Marked answered so that its timer leaves it alone when it fires; done is called
                // below instead.
                waiter->answered = true;
            }
        }
        // Queued under the same lock that checked the thread, so the thread finds it when it next
        // wakes.
        if (refusal.empty()) state_->waiting.push_back(waiter);
    }
    if (!refusal.empty()) {
        state_->recordFailure(refusal);
        waiter->done(base::Error{refusal});
        return;
    }
    // Notified after the lock is released; the predicate in serve covers a notification that comes
    // before it waits.
    state_->asked.notify_one();
}

// Adapts the callback form to a coroutine: the callback, run on the reload's thread or by the
// timer, fills a one-shot that the coroutine awaits.
boost::asio::awaitable<ConfigReload::Outcome> ConfigReload::run(ReloadTrigger trigger) {
    auto outcome = std::make_shared<base::OneShot<Outcome>>();
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto told = [outcome](const Outcome& result) { outcome->set(result); };
    request(executor, std::move(told), trigger);
    co_return co_await outcome->wait();
}

std::shared_ptr<metrics::Collector> ConfigReload::gauges() const {
    return state_->gauges;
}

ConfigReload::Prepare reloadOfFiles(std::string targetsFile, std::string webConfigFile,
                                    std::shared_ptr<PanoramaSession> session,
                                    std::shared_ptr<ProbeTargets> targets,
                                    std::shared_ptr<std::atomic<http::Server*>> server) {
    // Captures copies of the file names and shared pointers, so the returned Prepare can run any
    // number of times on the reload's thread.
    return [targetsFile, webConfigFile, session, targets,
            server](ReloadTrigger trigger) -> base::Result<ConfigReload::Commit> {
        std::vector<targets::Target> list;
        // Without probe targets the targets file is not read, and list stays empty.
        if (targets) {
            auto loaded = loadTargetsFile(targetsFile);
            if (!loaded) return base::Error{"TARGETS_FILE: " + loaded.error().text};
            list = std::move(loaded).value();
        }
        std::shared_ptr<const http::Server::Security> security;
        if (!webConfigFile.empty()) {
            auto loaded = loadWebConfig(webConfigFile);
            if (!loaded) return base::Error{"WEB_CONFIG_FILE: " + loaded.error().text};
            // The web config is only prepared here, against the running server; secure applies it
            // in the commit.
            auto prepared = server->load()->prepare(loaded.value());
            if (!prepared) return base::Error{"WEB_CONFIG_FILE: " + prepared.error().text};
            security = std::move(prepared).value();
        }
        std::optional<ProbeTargets::Prepared> built;
        if (targets) built = targets->prepare(list);
        // Taken here so that the commit can report how many entries the file had, e.g. "3 targets
        // from ...".
        const std::size_t count = list.size();
        // Everything has been read, checked and built: it goes in service together.
        return ConfigReload::Commit([=]() -> std::string {
            if (security) server->load()->secure(security);
            // The single Panorama's credentials come from the environment, never read again.
            if (session) session->reloaded(trigger);
            if (!built) return "Configuration reloaded.";
            // The targets let go are torn down here, on the reload's thread.
            targets->install(built->targets, trigger);
            const TargetChanges& changes = built->changes;
            return "Configuration reloaded: " + std::to_string(count) + " targets from " +
                   targetsFile + " (" + std::to_string(changes.added) + " added, " +
                   std::to_string(changes.changed) + " changed, " +
                   std::to_string(changes.removed) + " removed, " + std::to_string(changes.kept) +
                   " unchanged).";
        });
    };
}

http::Handler newReloadHandler(std::shared_ptr<ConfigReload> reload) {
    return [reload](const http::Request& request,
                    http::ResponseWriter& response) -> boost::asio::awaitable<void> {
        if (request.method != "POST") {
            co_await http::answerPlainText(response, 405, "Only POST reloads the configuration.\n",
                                           http::Field{"Allow", "POST"});
            co_return;
        }
        // The coroutine suspends while the reload runs elsewhere and resumes when the one-shot is
        // set.
        const ConfigReload::Outcome outcome = co_await reload->run(ReloadTrigger::request);
        if (!outcome) {
            // The reason reaches the caller in the body, e.g. "failed to reload config:
            // TARGETS_FILE: ...".
            const std::string text = "failed to reload config: " + outcome.error().text + "\n";
            co_await http::answerPlainText(response, 500, text);
            co_return;
        }
        co_await http::answerPlainText(response, 200, "Configuration reloaded.\n");
    };
}

namespace {

// Re-arms after each signal, so every SIGHUP asks for a reload; the signal_set is kept alive by
// the handler that holds it.
void awaitHangup(std::shared_ptr<boost::asio::signal_set> signals,
                 std::shared_ptr<ConfigReload> reload) {
    signals->async_wait([signals, reload](const boost::system::error_code& error, int) {
        // An error, such as the wait being cancelled, ends the loop without re-arming.
        if (error) return;
        // The outcome has its record already.
        reload->request(
            signals->get_executor(), [](const ConfigReload::Outcome&) {}, ReloadTrigger::hangup);
        awaitHangup(signals, reload);
    });
}

}  // namespace

// The set lives only through its pending handler; nothing else holds it.
void reloadOnHangup(boost::asio::io_context& ioc, std::shared_ptr<ConfigReload> reload) {
    awaitHangup(std::make_shared<boost::asio::signal_set>(ioc, SIGHUP), std::move(reload));
}
