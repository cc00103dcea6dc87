/*
 * Runs helper Python servers as child processes for tests and makes one-off HTTPS requests to
 * them. ChildServer forks and execs python3 with the script and a --ready-file path inside its own
 * TempDir. It then polls until that file appears, the child dies or thirty seconds pass, and
 * parses the file as a JSON object that port() reads. On destruction it terminates and reaps the
 * child, and TempDir, destroyed after it, then removes the directory.
 */
#include "https/testing/child_server.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace https::testkit {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reaps the child when it has exited; WNOHANG keeps this from blocking while the child still runs.
bool childExited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

// mkdtemp fills in the XXXXXX in place, so the buffer then holds the created directory's path.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pde-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChildServer::ChildServer(const std::filesystem::path& script, std::vector<std::string> args) {
    const auto readyFile = dir_.path() / "ready.json";
    std::vector<std::string> argv{"python3", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ready-file");
    argv.push_back(readyFile.string());
    std::vector<char*> rawArgv;
    // These pointers point into argv's strings, which stay alive and unchanged until execvp is
    // called.
    for (auto& arg : argv) rawArgv.push_back(arg.data());
    rawArgv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // The server must not outlive a test binary that is killed, by a time-out say.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Only stdout is silenced; stderr stays on the test's output.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        execvp("python3", rawArgv.data());
        // Reached only when execvp failed; _exit leaves the state copied from the parent, such as
        // stream buffers and destructors, untouched.
        _exit(127);
    }
    if (pid_ < 0) {
        failure_ = "cannot start python3: " + std::string(strerror(errno));
        return;
    }

    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (!std::filesystem::exists(readyFile)) {
        if (childExited(pid_)) {
            // Already reaped by childExited, so the destructor must neither signal nor wait for
            // it.
            pid_ = -1;
            failure_ = script.filename().string() + " exited before it was ready";
            return;
        }
        // pid_ is kept here, so the destructor still terminates the child that never got ready.
        if (std::chrono::steady_clock::now() > deadline) {
            failure_ = script.filename().string() + " did not get ready in time";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    boost::system::error_code parseError;
    auto info = boost::json::parse(readFile(readyFile), parseError);
    if (parseError || !info.is_object()) {
        failure_ = "unreadable ready file of " + script.filename().string();
        return;
    }
    readyInfo_ = std::move(info.as_object());
}

ChildServer::~ChildServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// at() throws when the ready file had no port, and as_int64 throws when the port is not a signed
// integer.
int ChildServer::port() const {
    return static_cast<int>(readyInfo_.at("port").as_int64());
}

std::filesystem::path sourcePath(const std::string& relative) {
    return std::filesystem::path(PDE_SOURCE_DIR) / relative;
}

bool helperToolsAvailable() {
    return std::system("python3 --version >/dev/null 2>&1") == 0 &&
           std::system("openssl version >/dev/null 2>&1") == 0;
}

ControlAnswer controlRequest(const std::string& method, const std::string& url,
                             const std::string& body, const std::string& caFile) {
    ControlAnswer answer;
    CURL* easy = curl_easy_init();
    if (!easy) return answer;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    // An empty proxy keeps libcurl from taking one from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_slist* headers = nullptr;
    // With a body the request carries it as JSON; the method still comes from
    // CURLOPT_CUSTOMREQUEST.
    if (!body.empty()) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    }
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Only a completed transfer with a 2xx status counts; any other answer's body is dropped
        // below.
        answer.ok = status >= 200 && status < 300;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (!answer.ok) answer.body.clear();
    return answer;
}

}  // namespace https::testkit
