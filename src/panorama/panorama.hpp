// The Panorama that this exporter talks to: its host, the credentials and the current API
// key, and the HTTPS client through which every request goes. Built once by main from the
// settings (or once per target of the targets file) and shared by start-up, every scrape and
// key renewal.
#pragma once

#include <mutex>
#include <string>

#include "https/client.hpp"
#include "log/log.hpp"

// Writes the records of one Panorama's work, each about the same subject: none for the single
// Panorama, whose records keep their plain texts; for a target of the targets file its name,
// and "Target NAME (HOST): " before the message of a console record.
class PanoramaLog {
  public:
    PanoramaLog(std::string target, std::string consolePrefix)
        : target_(std::move(target)), consolePrefix_(std::move(consolePrefix)) {}

    template <class... Operands>
    void error(const Operands&... operands) const {
        console::errorAbout(subject(), operands...);
    }
    template <class... Operands>
    void warn(const Operands&... operands) const {
        console::warnAbout(subject(), operands...);
    }
    template <class... Operands>
    void info(const Operands&... operands) const {
        console::infoAbout(subject(), operands...);
    }

  private:
    console::Subject subject() const { return {target_, consolePrefix_}; }

    const std::string target_;
    const std::string consolePrefix_;
};

class Panorama {
  public:
    // `user` and `password` stay in memory so that a key Panorama stops accepting can be
    // renewed while serving. `recordTarget` names the target of the targets file whose work
    // this is (empty for the single Panorama), in every record of it.
    Panorama(std::string host, std::string user, std::string password,
             https::ClientOptions clientOptions, std::string recordTarget = {});

    // Host, optionally with ":port", of every API request; also labels every device sample.
    const std::string panoHost;
    const PanoramaLog log;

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
