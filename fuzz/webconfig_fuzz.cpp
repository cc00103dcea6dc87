// The web configuration loader on arbitrary file contents.
//
// Properties:
// - parse never throws, whatever YAML (or non-YAML) it is given;
// - a refusal names the file;
// - an accepted configuration holds only what the server can honour: bcrypt hashes, user
//   names without a colon, a TLS version range that is not empty, a CA wherever client
//   certificates are verified, and header values without line breaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "http/basic_auth.hpp"
#include "webconfig/webconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    // Referenced files are looked up in a directory that does not exist, so that none is read.
    const auto parsed = webconfig::parse(content, "web.yml", "/nonexistent-web-config-dir");
    if (!parsed) {
        FUZZ_CHECK(parsed.error().text.rfind("web configuration web.yml: ", 0) == 0);
        return 0;
    }
    const http::EndpointSecurity& security = parsed.value();
    for (const auto& [user, hash] : security.users) {
        FUZZ_CHECK(!user.empty() && user.find(':') == std::string::npos);
        FUZZ_CHECK(http::isBcryptHash(hash));
    }
    for (const auto& [name, value] : security.headers) {
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
    if (security.tls) {
        const http::TlsSettings& tls = *security.tls;
        FUZZ_CHECK(!tls.maxVersion || *tls.maxVersion >= tls.minVersion);
        const bool verifies = tls.clientAuth == http::ClientAuth::verifyIfGiven ||
                              tls.clientAuth == http::ClientAuth::requireAndVerify;
        FUZZ_CHECK(!verifies || !tls.clientCaFile.empty());
    }
    return 0;
}
