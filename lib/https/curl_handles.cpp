/*
 * Sets up libcurl once per process and owns a share handle whose DNS and TLS session caches are
 * guarded by one mutex per lock-data kind, reached through static callbacks that receive the
 * object as user data.
 */
#include "https/curl_handles.hpp"

#include <stdexcept>

namespace https::detail {

void initialiseCurlOnce() {
    // The result is kept, so after a failed set-up every later call throws again without retrying.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl initialisation failed: ") +
                                 curl_easy_strerror(result));
    }
}

SharedCaches::SharedCaches() : share_(curl_share_init()) {
    if (!share_) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    // The callbacks get this pointer back, which is why copying is deleted.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

SharedCaches::~SharedCaches() {
    curl_share_cleanup(share_);
}

// Shared and exclusive access both take the same mutex.
void SharedCaches::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->locks_[data].lock();
}

void SharedCaches::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->locks_[data].unlock();
}

}  // namespace https::detail
