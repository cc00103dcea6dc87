/*
 * Starts the simulated server as a child process and calls serverCertificate against it twice.
 * When the CA from the server's ready file is trusted, the returned text must equal the server.pem
 * beside that CA. With default options the certificate does not verify, and the error must name
 * the failed TLS handshake with that host and port.
 */
#include "https/server_certificate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "https/testing/child_server.hpp"

namespace https {
namespace {

using testkit::ChildServer;

// The whole contents of the file, or an empty string when it cannot be opened.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ServerCertificate, TheVerifiedCertificateOrWhyThereIsNone) {
    ChildServer sim(testkit::sourcePath("tools/panorama-sim/panorama_sim.py"),
                    {"--port", "0", "--devices", "1"});
    ASSERT_TRUE(sim.ready()) << sim.failure();
    const std::filesystem::path ca = sim.readyInfo().at("ca").as_string().c_str();
    const std::string host = "127.0.0.1:" + std::to_string(sim.port());
    ClientOptions trusting;
    trusting.caFile = ca.string();

    const auto served = serverCertificate(host, trusting);
    ASSERT_TRUE(served) << served.error().text;
    // The leaf that the server presents, as the server's own file holds it.
    EXPECT_EQ(served.value(), fileText(ca.parent_path() / "server.pem"));

    // A certificate that does not verify is not read.
    const auto untrusted = serverCertificate(host, ClientOptions{});
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text.find("TLS handshake with " + host + " failed"),
              std::string::npos)
        << untrusted.error().text;
}

}  // namespace
}  // namespace https
