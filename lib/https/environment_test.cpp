/*
 * Tests that clientOptionsFromEnvironment reads the proxy, no-proxy and certificate variables,
 * taking the upper-case name unless it is empty, and that noProxyWithLoopback extends a configured
 * list with the loopback entries. Each environment test builds a ScopedEnvironment first, so it
 * sees only the variables it names, and the process's own values come back when the test ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "https/client.hpp"
#include "https/no_proxy.hpp"

namespace https {
namespace {

// One row of the table: the configured NO_PROXY text and the exact list expected back.
struct NoProxyCase {
    const char* configured;
    const char* want;
};

// gtest names a failing row by this output; only the configured text is printed, in quotes.
void PrintTo(const NoProxyCase& row, std::ostream* out) {
    *out << '"' << row.configured << '"';
}

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, AlwaysAddsLoopback) {
    EXPECT_EQ(noProxyWithLoopback(GetParam().configured), GetParam().want);
}

// The third row shows blanks trimmed and empty entries between or after commas dropped; the last
// two show that a "*" entry, even trimmed and after others, makes "*" the whole result.
INSTANTIATE_TEST_SUITE_P(Cases, NoProxyTest,
                         testing::Values(NoProxyCase{"", "localhost,127.0.0.0/8,::1"},
                                         NoProxyCase{"pano.example",
                                                     "pano.example,localhost,127.0.0.0/8,::1"},
                                         NoProxyCase{" .corp , 10.0.0.0/8,,",
                                                     ".corp,10.0.0.0/8,localhost,127.0.0.0/8,::1"},
                                         NoProxyCase{"*", "*"}, NoProxyCase{"a.example, * ", "*"}));

// Sets the given variables (an empty value is set as empty) and unsets the other proxy and
// certificate variables, restoring everything afterwards.
class ScopedEnvironment {
  public:
    // Present values are saved before each variable is unset, so the destructor can put them back;
    // a variable not named in `values` stays unset for the test.
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                 "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            if (const char* old = getenv(name)) saved_[name] = old;
            unsetenv(name);
        }
        // Overwrite is 1, and an empty value is really set, which is what lets a test tell empty
        // from unset.
        for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    }
    // All six are unset first, so a variable the test set but the process did not have ends unset
    // again; then only the saved ones are restored.
    ~ScopedEnvironment() {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                 "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::map<std::string, std::string> saved_;
};

// NO_PROXY is set but empty, so the lower-case no_proxy wins; HTTPS_PROXY is not empty, so it wins
// over https_proxy.
TEST(ClientOptionsFromEnvironment, PrefersUpperCaseUnlessEmpty) {
    ScopedEnvironment env({{"HTTPS_PROXY", "http://upper:3128"},
                           {"https_proxy", "http://lower:3128"},
                           {"NO_PROXY", ""},
                           {"no_proxy", "lower.example"},
                           {"SSL_CERT_FILE", "/certs/ca.pem"},
                           {"SSL_CERT_DIR", "/certs"}});
    const auto options = clientOptionsFromEnvironment();
    EXPECT_EQ(options.proxy, "http://upper:3128");
    EXPECT_EQ(options.noProxy, "lower.example");
    EXPECT_EQ(options.caFile, "/certs/ca.pem");
    EXPECT_EQ(options.caDirectory, "/certs");
}

TEST(ClientOptionsFromEnvironment, NothingSetMeansDirectAndDefaultRoots) {
    // HTTPS_PROXY is empty and https_proxy is unset, so both cases fall through to an empty proxy.
    ScopedEnvironment env(std::map<std::string, std::string>{{"HTTPS_PROXY", ""}});
    const auto options = clientOptionsFromEnvironment();
    EXPECT_EQ(options.proxy, "");
    EXPECT_EQ(options.noProxy, "");
    EXPECT_EQ(options.caFile, "");
    EXPECT_EQ(options.caDirectory, "");
    // Neither value is read from the environment, so these are ClientOptions' own defaults.
    EXPECT_EQ(options.tlsHandshakeTimeout, std::chrono::seconds(10));
    EXPECT_EQ(options.maxRedirects, 9);
}

}  // namespace
}  // namespace https
