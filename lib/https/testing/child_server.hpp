// Test support: helper servers written in Python (the simulated Panorama, a CONNECT proxy)
// run as child processes for the length of a test, and blocking requests to their control
// endpoints.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace https::testkit {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs `python3 <script> <args...> --ready-file <file>` and waits until the script has written
// its ready file (JSON). The child is terminated and reaped on destruction.
class ChildServer {
  public:
    ChildServer(const std::filesystem::path& script, std::vector<std::string> args);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    // False when the server did not get ready; then failure() says why.
    bool ready() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const boost::json::object& readyInfo() const { return readyInfo_; }
    int port() const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string failure_;
    boost::json::object readyInfo_;
};

// A file of the source tree, by its path relative to the tree's root.
std::filesystem::path sourcePath(const std::string& relative);

// True when python3 and openssl can be run, which the helper servers need.
bool helperToolsAvailable();

// A blocking HTTPS request outside the client under test, for control endpoints: the body of
// the answer, or an empty value when the request fails or the answer is not 2xx.
struct ControlAnswer {
    bool ok = false;
    std::string body;
};
ControlAnswer controlRequest(const std::string& method, const std::string& url,
                             const std::string& body, const std::string& caFile);

}  // namespace https::testkit
