// The reload of what an operator may change while the exporter serves: the targets file (with
// its password and CA files) and the web configuration, read and checked whole as at start,
// then put in service at once; a refusal leaves everything as it was. SIGHUP and
// POST /-/reload both run it, one reload at a time. Its outcome shows on /metrics as the two
// gauges that Prometheus and its exporters use for their own reloads.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "metrics/model.hpp"
#include "service/probeTargets.hpp"
#include "session/panoramaSession.hpp"

class ConfigReload {
  public:
    // Reads the configuration, checks it whole and puts it in service, or returns the
    // problem (never a password) with nothing changed, holds of key requests included.
    // Returns the text of the info record of a reload that succeeded.
    using Apply = std::function<base::Result<std::string>(ReloadTrigger trigger)>;

    explicit ConfigReload(Apply apply);

    // Runs one reload started by `trigger`, after any in progress; writes an info record when
    // it succeeds, an error record naming the problem when it fails.
    base::Result<void> run(ReloadTrigger trigger);

    // panos_exporter_config_last_reload_successful and
    // panos_exporter_config_last_reload_success_timestamp_seconds; the start counts as a
    // reload that succeeded.
    std::shared_ptr<metrics::Collector> gauges() const;

  private:
    class Gauges;

    const Apply apply_;
    std::mutex mutex_;
    std::shared_ptr<Gauges> gauges_;
};

// The reload of this process's files: the targets file into `targets` (when serving one),
// the web configuration file (when set) into the server that `server` points to once it is
// open. Once all of it is in service, the single Panorama's session (`session`, when serving
// one) and each target's learn of the reload, which lifts the holds of key requests that
// PanoramaSession::afterReload says it does.
ConfigReload::Apply reloadOfFiles(std::string targetsFile, std::string webConfigFile,
                                  std::shared_ptr<PanoramaSession> session,
                                  std::shared_ptr<ProbeTargets> targets,
                                  std::shared_ptr<std::atomic<http::Server*>> server);

// POST runs the reload: 200, or 500 with a short text naming the problem. Any other method
// gets 405 with "Allow: POST".
http::Handler newReloadHandler(std::shared_ptr<ConfigReload> reload);

// Runs the reload at every SIGHUP that `ioc` receives, from now on, for as long as it runs.
void reloadOnHangup(boost::asio::io_context& ioc, std::shared_ptr<ConfigReload> reload);
