#include "service/reload.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "http/plain_text.hpp"
#include "log/log.hpp"
#include "service/servingSettings.hpp"

namespace {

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
    std::atomic<bool> successful_{true};
    std::atomic<double> lastSuccess_{secondsSinceEpoch()};
};

ConfigReload::ConfigReload(Apply apply)
    : apply_(std::move(apply)), gauges_(std::make_shared<Gauges>()) {}

base::Result<void> ConfigReload::run(ReloadTrigger trigger) {
    std::lock_guard lock(mutex_);
    const base::Result<std::string> applied = apply_(trigger);
    gauges_->record(static_cast<bool>(applied));
    if (!applied) {
        console::error("Reload failed: ", applied.error().text,
                       "; the configuration in service stays as it was.");
        return applied.error();
    }
    console::info(applied.value());
    return {};
}

std::shared_ptr<metrics::Collector> ConfigReload::gauges() const {
    return gauges_;
}

ConfigReload::Apply reloadOfFiles(std::string targetsFile, std::string webConfigFile,
                                  std::shared_ptr<PanoramaSession> session,
                                  std::shared_ptr<ProbeTargets> targets,
                                  std::shared_ptr<std::atomic<http::Server*>> server) {
    return [targetsFile, webConfigFile, session, targets,
            server](ReloadTrigger trigger) -> base::Result<std::string> {
        std::vector<targets::Target> list;
        if (targets) {
            auto loaded = loadTargetsFile(targetsFile);
            if (!loaded) return base::Error{"TARGETS_FILE: " + loaded.error().text};
            list = std::move(loaded).value();
        }
        std::optional<http::EndpointSecurity> security;
        if (!webConfigFile.empty()) {
            auto loaded = loadWebConfig(webConfigFile);
            if (!loaded) return base::Error{"WEB_CONFIG_FILE: " + loaded.error().text};
            security = std::move(loaded).value();
        }
        // Everything has been read and checked: now it goes in service.
        if (security) {
            if (auto secured = server->load()->secure(*security); !secured) {
                return base::Error{"WEB_CONFIG_FILE: " + secured.error().text};
            }
        }
        // The single Panorama's credentials come from the environment, never read again.
        if (session) PanoramaSession::afterReload(session, trigger, nullptr);
        if (!targets) return std::string("Configuration reloaded.");
        const TargetChanges changes = targets->serve(list, trigger);
        return "Configuration reloaded: " + std::to_string(list.size()) + " targets from " +
               targetsFile + " (" + std::to_string(changes.added) + " added, " +
               std::to_string(changes.changed) + " changed, " + std::to_string(changes.removed) +
               " removed, " + std::to_string(changes.kept) + " unchanged).";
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
        const base::Result<void> outcome = reload->run(ReloadTrigger::request);
        if (!outcome) {
            const std::string text = "failed to reload config: " + outcome.error().text + "\n";
            co_await http::answerPlainText(response, 500, text);
            co_return;
        }
        co_await http::answerPlainText(response, 200, "Configuration reloaded.\n");
    };
}

namespace {

void awaitHangup(std::shared_ptr<boost::asio::signal_set> signals,
                 std::shared_ptr<ConfigReload> reload) {
    signals->async_wait([signals, reload](const boost::system::error_code& error, int) {
        if (error) return;
        // The outcome has its record already.
        static_cast<void>(reload->run(ReloadTrigger::hangup));
        awaitHangup(signals, reload);
    });
}

}  // namespace

void reloadOnHangup(boost::asio::io_context& ioc, std::shared_ptr<ConfigReload> reload) {
    awaitHangup(std::make_shared<boost::asio::signal_set>(ioc, SIGHUP), std::move(reload));
}
