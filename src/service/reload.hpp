// The reload of what an operator may change while the exporter serves: the targets file (with
// its password and CA files) and the web configuration, read and checked whole as at start,
// then put in service together; a refusal, a failure of any kind or a reload that takes too
// long leaves everything as it was. Reloads run on a thread of their own, never on the threads
// that serve: SIGHUP and POST /-/reload ask for one, and every request that comes while one
// runs is served by the next, so that a flood of requests costs one reload at a time. Its
// outcome shows on /metrics as the two gauges that Prometheus and its exporters use for their
// own reloads.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "metrics/model.hpp"
#include "service/probeTargets.hpp"
#include "session/panoramaSession.hpp"

// How long a reload may take before it counts as failed: reading, checking and building
// 10,000 targets takes about a second, so only a file that does not answer (a network mount
// that hangs) comes near it.
inline constexpr std::chrono::milliseconds kReloadTimeLimit = std::chrono::seconds(30);

class ConfigReload {
  public:
    // Puts what a reload built in service, all at once, and returns the text of its info
    // record. Does nothing that can fail.
    using Commit = std::function<std::string()>;
    // Reads the configuration, checks it and builds it whole without changing what is in
    // service, or returns the problem (never a password), for a reload that `trigger` asked
    // for: a SIGHUP when any request it serves was one.
    using Prepare = std::function<base::Result<Commit>(ReloadTrigger trigger)>;
    using Outcome = base::Result<void>;

    // `timeLimit` bounds each reload, from the earliest request it serves. The reload's
    // thread starts with the first request.
    explicit ConfigReload(Prepare prepare, std::chrono::milliseconds timeLimit = kReloadTimeLimit);
    // Waits for a reload under way, then ends the thread.
    ~ConfigReload();
    ConfigReload(const ConfigReload&) = delete;
    ConfigReload& operator=(const ConfigReload&) = delete;

    // Asks for a reload that begins after this call; `done` gets its outcome once: from the
    // reload's thread, from `executor` when the time limit strikes first, or at once when the
    // reload's thread cannot be started. An info record
    // says what a reload that succeeded changed; an error record names the problem of one
    // that failed.
    void request(boost::asio::any_io_executor executor, std::function<void(const Outcome&)> done,
                 ReloadTrigger trigger = ReloadTrigger::request);

    // request(), awaited without holding a thread: the outcome of a reload that begins after
    // the call. A cancelled wait ends at once; the reload goes on.
    boost::asio::awaitable<Outcome> run(ReloadTrigger trigger = ReloadTrigger::request);

    // panos_exporter_config_last_reload_successful and
    // panos_exporter_config_last_reload_success_timestamp_seconds; the start counts as a
    // reload that succeeded.
    std::shared_ptr<metrics::Collector> gauges() const;

  private:
    class Gauges;
    struct State;
    struct Waiter;

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The reload of this process's files: the targets file into `targets` (when serving one),
// the web configuration file (when set) into the server that `server` points to once it is
// open. Once all of it is in service, the single Panorama's session (`session`, when serving
// one) and each target's learn of the reload, which lifts the holds of key requests that
// PanoramaSession::reloaded says it does; a target whose credentials changed has a new session.
ConfigReload::Prepare reloadOfFiles(std::string targetsFile, std::string webConfigFile,
                                    std::shared_ptr<PanoramaSession> session,
                                    std::shared_ptr<ProbeTargets> targets,
                                    std::shared_ptr<std::atomic<http::Server*>> server);

// POST asks for a reload and waits for its outcome without holding a serving thread: 200, or
// 500 with a short text naming the problem. Any other method
// gets 405 with "Allow: POST".
http::Handler newReloadHandler(std::shared_ptr<ConfigReload> reload);

// Runs the reload at every SIGHUP that `ioc` receives, from now on, for as long as it runs.
void reloadOnHangup(boost::asio::io_context& ioc, std::shared_ptr<ConfigReload> reload);
