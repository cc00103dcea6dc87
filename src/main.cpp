// Second start-up phase and the HTTP service.
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>
#include <vector>

#include "base/printable.hpp"
#include "collect/collector.hpp"
#include "commands/buildInfo.hpp"
#include "commands/check.hpp"
#include "commands/commandLine.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "https/client.hpp"
#include "log/log.hpp"
#include "metrics/handler.hpp"
#include "metrics/registry.hpp"
#include "service/descriptorLimit.hpp"
#include "service/exitStatus.hpp"
#include "service/health.hpp"
#include "service/init.hpp"
#include "service/probe.hpp"
#include "service/probeTargets.hpp"
#include "service/reload.hpp"
#include "service/servingSettings.hpp"
#include "service/terminationStop.hpp"
#include "session/panoramaSession.hpp"

namespace {

// Sends every visitor of "/" on to the metrics.
boost::asio::awaitable<void> indexHandler(const http::Request& r, http::ResponseWriter& w) {
    w.setHeader("Location", "/metrics");
    if (r.method == "GET" || r.method == "HEAD") {
        w.setHeader("Content-Type", "text/html; charset=utf-8");
    }
    w.setStatus(308);
    if (r.method == "GET") co_await w.write("<a href=\"/metrics\">Permanent Redirect</a>.\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    console::endUnhandledExceptionsWithFatalRecord();
    const CommandLine command = handleCommandLine(argc, argv);
    if (command.exitStatus) return *command.exitStatus;
    // From here on SIGTERM and SIGINT end the service promptly, also during start-up; --check,
    // a command rather than the service, keeps their default action.
    std::shared_ptr<TerminationStop> stop;
    if (!command.check) {
        auto started = TerminationStop::start();
        if (!started) console::fatal(started.error());
        stop = std::move(started).value();
    }
    // A hangup during start-up ends nothing: the files it would reload are being read anyway.
    // Once serving, each one reloads (reloadOnHangup).
    if (!command.check) std::signal(SIGHUP, SIG_IGN);
    // Every setting is checked before the key is asked for.
    Settings settings = init();
    const http::ServerOptions& options = settings.serving;
    if (command.checkTarget && settings.targetsFile.empty()) {
        std::cerr << "panos_device_exporter: --check " << base::escapeControls(*command.checkTarget)
                  << ": a target is named only with TARGETS_FILE\n";
        return exitStatus::kUsage;
    }
    raiseDescriptorLimit(options.maxConnections);

    http::Router router;
    auto& registry = metrics::defaultRegistry();
    // One bound on the scrapes of every endpoint: /metrics and each target of /probe.
    const metrics::HandlerOptions handling{
        std::make_shared<metrics::ScrapeLimit>(settings.maxConcurrentScrapes)};
    std::shared_ptr<PanoramaSession> session;
    std::vector<targets::Target> targetList;
    std::shared_ptr<ProbeTargets> targets;
    if (settings.targetsFile.empty()) {
        session = openSession({std::move(settings.panorama.host),
                               std::move(settings.panorama.user),
                               std::move(settings.panorama.password),
                               settings.client,
                               {},
                               {}});
        if (const auto failure = session->obtainKeyAtStart()) {
            console::fatalWithStatus(
                failure->credentialsRefused ? exitStatus::kConfiguration : exitStatus::kMayPass,
                failure->text);
        }
        registry.MustRegister(newPanosCollector(session, settings.optionalMetrics));
    } else {
        // Several Panoramas: each is reached at its first probe, none at start.
        auto list = loadTargetsFile(settings.targetsFile);
        if (!list) {
            console::fatalWithStatus(exitStatus::kConfiguration, "TARGETS_FILE: ", list.error());
        }
        targets =
            std::make_shared<ProbeTargets>(settings.optionalMetrics, settings.client, handling);
        targets->serve(list.value());
        targetList = std::move(list.value());
        registry.MustRegister(newTargetCounters(targets));
        router.add("/probe", newProbeHandler(targets));
    }

    // The server, once open, takes the web configuration of each reload.
    auto server = std::make_shared<std::atomic<http::Server*>>(nullptr);
    auto reload = std::make_shared<ConfigReload>(
        reloadOfFiles(settings.targetsFile, settings.webConfigFile, session, targets, server));
    registry.MustRegister(reload->gauges());
    registry.MustRegister(newBuildInfoCollector());
    router.add("/metrics", metrics::newHandler(registry, handling));
    router.add("/-/reload", newReloadHandler(reload));
    router.add("/-/healthy", newStatusHandler("Healthy.\n"));
    router.add("/-/ready", newStatusHandler("Ready.\n"));
    router.add("/", indexHandler);

    // Everything up to here is what a start does, so the check reports what serving would.
    if (command.check) {
        int status = 0;
        if (session) {
            status = runCheck(registry, session->host(), options, settings.client, std::cout);
        } else {
            status = runTargetsCheck(targetList, command.checkTarget, settings.client,
                                     settings.optionalMetrics, settings.targetsFile, std::cout,
                                     std::cerr);
        }
        // The check ends the process as a fatal record does, without tearing anything down:
        // the HTTPS client's thread still holds TLS state that a normal exit would outlive.
        std::cout.flush();
        _exit(status);
    }

    console::info("Started successfully and listen on ", listenDescription(options), ".");

    boost::asio::io_context ioc;
    reloadOnHangup(ioc, reload);
    const base::Error failure =
        http::serve(ioc, router, options, [&server, &stop](http::Server& open) {
            server->store(&open);
            stop->serving(open.acceptingStop());
        });
    // Ends the process with status 1 at level disable too: serving failed all the same.
    console::fatal(failure);
}
