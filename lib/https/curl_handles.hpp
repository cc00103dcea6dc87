// RAII owners of libcurl handles, the once-per-process library set-up, and the caches that the
// engine's transfers share.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace https::detail {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// Runs curl_global_init the first time it is called in the process; never undone, since
// handles may live until the process ends.
void initialiseCurlOnce();

// DNS cache and TLS session cache shared by the easy handles of the engine, so that a new
// connection to a Panorama resumes the TLS session of an earlier one. Connections are pooled by
// the engine's multi handle.
class SharedCaches {
  public:
    SharedCaches();
    ~SharedCaches();
    SharedCaches(const SharedCaches&) = delete;
    SharedCaches& operator=(const SharedCaches&) = delete;

    CURLSH* handle() const { return share_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    CURLSH* share_;
};

}  // namespace https::detail
