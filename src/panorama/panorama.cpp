/*
 * Holds one Panorama's fixed settings and its current API key, which the two accessors below read
 * and replace only under keyMutex_.
 */
#include "panorama/panorama.hpp"

Panorama::Panorama(std::string host, std::string user, std::string password,
                   https::ClientOptions clientOptions, std::string recordTarget)
    : panoHost(std::move(host)),
      log(recordTarget, recordTarget.empty() ? std::string()
                                             : "Target " + recordTarget + " (" + panoHost + "): "),
      user_(std::move(user)),
      password_(std::move(password)),
      client_(std::move(clientOptions)) {}

// Returns a copy, so the caller's key stays whole once the lock is released.
std::string Panorama::panoTokenKey() const {
    std::lock_guard lock(keyMutex_);
    return panoTokenKey_;
}

void Panorama::setTokenKey(std::string key) {
    std::lock_guard lock(keyMutex_);
    panoTokenKey_ = std::move(key);
}
