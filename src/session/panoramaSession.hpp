// One Panorama as the exporter works with it: its host, credentials and HTTPS client, the
// prefix of its records, the API key with its renewal and its hold, the gather that
// overlapping scrapes share, and the counters of that work. Every mode makes its sessions
// through openSession: /metrics one for the single Panorama, /probe one per target of the
// targets file, --check one per target it asks. What turns a gather into samples is the
// collector's (src/collect).
//
// What lifts a hold of key requests (Panorama refused the credentials) is the session's rule,
// applied by successor and reloaded: a SIGHUP, an operator on the machine, lifts every hold; a
// reload (SIGHUP or POST /-/reload) that read a target's credentials anew and found them changed
// replaces its session, so the new credentials are tried; nothing else does, so that whoever
// reaches the endpoint cannot make the exporter send a refused password again. A reload that
// fails changes nothing: it never gets this far.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "https/client.hpp"
#include "panorama/panoGetTokenKey.hpp"
#include "panorama/panorama.hpp"
#include "panorama/queries.hpp"
#include "session/gather.hpp"
#include "targets/targets.hpp"

// What a session is made from.
struct SessionSettings {
    std::string host;
    std::string user;
    std::string password;
    https::ClientOptions client;  // with a target's own CA in place
    std::string caText;           // that CA file's content, as read
    std::string target;           // the target's name; empty for the single Panorama

    // Whether `other` names the same target, host, user name, password and CA.
    bool sameCredentials(const SessionSettings& other) const;
};

// The settings of a target of the targets file, over the client options of the environment
// (`environment`), with the entry's ca_file in place of the environment's trust when it
// names one.
SessionSettings targetSessionSettings(const targets::Target& target,
                                      https::ClientOptions environment);

// Who started a reload.
enum class ReloadTrigger {
    hangup,   // SIGHUP: an operator on the machine
    request,  // POST /-/reload: whoever reaches the endpoint
};

// What the key requests of a session have done since start, and whether they are held now.
struct KeyCounts {
    std::uint64_t renewals = 0;
    std::uint64_t failedRequests = 0;
    bool credentialsRefused = false;
    bool keyFailing = false;  // the latest key request gave no usable key
};

class PanoramaSession : public std::enable_shared_from_this<PanoramaSession> {
    struct Private {};

  public:
    // Made by openSession only: the session must be owned by a shared pointer, which keeps
    // it alive while key requests and gathers outlive their scrapes.
    PanoramaSession(Private, SessionSettings settings);
    PanoramaSession(const PanoramaSession&) = delete;
    PanoramaSession& operator=(const PanoramaSession&) = delete;

    friend std::shared_ptr<PanoramaSession> openSession(SessionSettings settings);

    // Host, optionally with ":port", of every API request; also labels every device sample.
    const std::string& host() const { return pano_.panoHost; }

    // The key at start-up, before serving (GetTokenKey): what failed, or nothing.
    std::optional<KeyFailure> obtainKeyAtStart();
    // The key for --check (ObtainTokenKey): what failed, or nothing. Writes no record.
    boost::asio::awaitable<std::optional<KeyFailure>> obtainKey();

    // Serves one scrape from the gather (PanoramaGather::serve).
    boost::asio::awaitable<GatherView> serve(PanoramaGather::Clock::time_point deadline,
                                             bool sharesDevices);

    KeyCounts keyCounts() const;
    bool credentialsRefused() const { return renewal_.credentialsRefused(); }
    const GatherCounters& counters() const { return counters_; }

    // The session that serves `*reread` after a reload, in place of `session`: `session`
    // itself when the reload did not read its credentials anew (`reread` null: the single
    // Panorama's come from the environment, which is never read again) or found them
    // unchanged; a new session, with no hold, when they changed. Changes nothing in service.
    static std::shared_ptr<PanoramaSession> successor(std::shared_ptr<PanoramaSession> session,
                                                      const SessionSettings* reread);

    // Told that a reload started by `trigger` has put in service what it read, this session
    // among it: a SIGHUP lifts a hold of key requests, a POST /-/reload does not.
    void reloaded(ReloadTrigger trigger);

  private:
    const SessionSettings settings_;
    Panorama pano_;
    KeyRenewal renewal_;
    GatherCounters counters_;
    PanoramaGather gather_;
};

// The one way a session is made, for every mode.
std::shared_ptr<PanoramaSession> openSession(SessionSettings settings);
