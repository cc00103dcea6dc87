#include "session/panoramaSession.hpp"

#include <utility>

namespace {

// How the hold's records tell what ends it: a target's credentials are read again by every
// reload, the single Panorama's never.
HoldRemedy holdRemedy(const SessionSettings& settings) {
    if (settings.target.empty()) return {};
    return {
        "a reload finds the target's password, user name, host or CA changed, a SIGHUP "
        "(systemctl reload) or a restart",
        "correct the password file and reload, or send SIGHUP"};
}

}  // namespace

bool SessionSettings::sameCredentials(const SessionSettings& other) const {
    return target == other.target && host == other.host && user == other.user &&
           password == other.password && client.caFile == other.client.caFile &&
           client.caDirectory == other.client.caDirectory && caText == other.caText;
}

SessionSettings targetSessionSettings(const targets::Target& target,
                                      https::ClientOptions environment) {
    // The file's CA is the only trust of this target: another target's Panorama, or a
    // certificate from the system bundle, cannot stand in for it.
    if (!target.caFile.empty()) {
        environment.caFile = target.caFile;
        environment.caDirectory.clear();
    }
    return {target.host,   target.username, target.password, std::move(environment),
            target.caText, target.name};
}

PanoramaSession::PanoramaSession(Private, SessionSettings settings)
    : settings_(std::move(settings)),
      // The records of a target's work name it (Panorama's log), once per failure.
      pano_(settings_.host, settings_.user, settings_.password, settings_.client, settings_.target),
      renewal_(
          pano_, {}, [this] { return weak_from_this().lock(); }, holdRemedy(settings_)),
      gather_(pano_, renewal_, counters_, [this] { return weak_from_this().lock(); }) {}

std::shared_ptr<PanoramaSession> openSession(SessionSettings settings) {
    return std::make_shared<PanoramaSession>(PanoramaSession::Private{}, std::move(settings));
}

std::optional<KeyFailure> PanoramaSession::obtainKeyAtStart() {
    return GetTokenKey(pano_);
}

boost::asio::awaitable<std::optional<KeyFailure>> PanoramaSession::obtainKey() {
    return ObtainTokenKey(pano_);
}

boost::asio::awaitable<GatherView> PanoramaSession::serve(
    PanoramaGather::Clock::time_point deadline, bool sharesDevices) {
    return gather_.serve(deadline, sharesDevices);
}

KeyCounts PanoramaSession::keyCounts() const {
    return {renewal_.renewals(), renewal_.failedRequests(), renewal_.credentialsRefused(),
            renewal_.failing()};
}

std::shared_ptr<PanoramaSession> PanoramaSession::successor(
    std::shared_ptr<PanoramaSession> session, const SessionSettings* reread) {
    // Changed credentials start afresh: a new key, new connections, and no hold, since the
    // refused credentials are no longer the ones sent.
    if (reread && !session->settings_.sameCredentials(*reread)) return openSession(*reread);
    return session;
}

void PanoramaSession::reloaded(ReloadTrigger trigger) {
    if (trigger == ReloadTrigger::hangup) renewal_.release();
}
