// The Panorama that this exporter talks to: its host, the credentials and the current API
// key, and the HTTPS client through which every request goes. Built once by main from the
// settings and shared by start-up, every scrape and key renewal.
#pragma once

#include <mutex>
#include <string>

#include "https/client.hpp"

class Panorama {
  public:
    // `user` and `password` stay in memory so that a key Panorama stops accepting can be
    // renewed while serving.
    Panorama(std::string host, std::string user, std::string password,
             https::ClientOptions clientOptions);

    // Host, optionally with ":port", of every API request; also labels every device sample.
    const std::string panoHost;

    // The API key in use; empty until key generation has succeeded.
    std::string panoTokenKey() const;
    void setTokenKey(std::string key);

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    https::Client& client() { return client_; }

  private:
    const std::string user_;
    const std::string password_;
    // Scrapes read the key while a renewal may replace it.
    mutable std::mutex keyMutex_;
    std::string panoTokenKey_;
    https::Client client_;
};
