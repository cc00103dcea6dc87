#include <cstdlib>

#include "https/client.hpp"

namespace https {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The upper-case variable, or the lower-case one when the first is unset or empty.
std::string variableEitherCase(const char* upper, const char* lower) {
    auto value = variable(upper);
    return value.empty() ? variable(lower) : value;
}

}  // namespace

ClientOptions clientOptionsFromEnvironment() {
    ClientOptions options;
    options.proxy = variableEitherCase("HTTPS_PROXY", "https_proxy");
    options.noProxy = variableEitherCase("NO_PROXY", "no_proxy");
    options.caFile = variable("SSL_CERT_FILE");
    options.caDirectory = variable("SSL_CERT_DIR");
    return options;
}

}  // namespace https
