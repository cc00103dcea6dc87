/*
 * Tests `parse` and `load`, which turn YAML web configuration into an `http::EndpointSecurity` or
 * into an error that names the file. The fixture gives each test a fresh temporary directory
 * holding small PEM files, and `check` parses text as though it came from a file named web.yml in
 * that directory, so relative paths resolve there. The tests cover every accepted key, the
 * defaults, and a table of refusals checked against their error text. They also cover a file that
 * cannot be read, loading from disk, and a set of example files, good and bad, read whole from the
 * test data directory.
 */
#include "webconfig/webconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace webconfig {
namespace {

// bcrypt of "s3cret", cost 4.
constexpr const char* kHash = "$2b$04$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu";

// A directory of its own with cert.pem, key.pem and ca.pem (their content is not read
// here), and an unreadable locked.pem.
class WebConfigTest : public ::testing::Test {
  protected:
    // `mkdtemp` rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // literal; each test then gets a directory of its own.
    void SetUp() override {
        char pattern[] = "/tmp/webconfig-test-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        // Every named file gets one line, so none is empty; locked.pem gets content too, so its
        // later refusal can only come from its permissions, not from being empty.
        for (const char* name : {"cert.pem", "key.pem", "ca.pem", "locked.pem"}) {
            std::ofstream(directory_ + "/" + name) << "pem\n";
        }
        // Opening the stream without writing leaves a zero-length file, which the "it is empty"
        // refusal needs.
        std::ofstream(directory_ + "/empty.pem");
        ::chmod((directory_ + "/locked.pem").c_str(), 0);
    }
    // The shell removes the whole directory, including locked.pem, whose mode 0 does not stop its
    // removal from a writable directory. A nonzero status fails the test, so cleanup that goes
    // wrong is reported.
    void TearDown() override {
        const std::string command = "rm -rf '" + directory_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Relative names resolve against `directory_`, so cert.pem becomes directory_ + "/cert.pem".
    // Every error text starts with "web configuration web.yml: ".
    base::Result<http::EndpointSecurity> check(const std::string& text) {
        return parse(text, "web.yml", directory_);
    }

    std::string directory_;
};

// The hash is appended after the raw string, so the YAML ends "prometheus: " followed by kHash and
// a newline. The hash must come back unchanged as that user's entry.
TEST_F(WebConfigTest, ReadsEverySupportedKey) {
    const auto parsed = check(std::string(R"(
tls_server_config:
  cert_file: cert.pem
  key_file: key.pem
  client_ca_file: ca.pem
  client_auth_type: VerifyClientCertIfGiven
  min_version: TLS13
  max_version: TLS13
http_server_config:
  http2: false
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: deny
basic_auth_users:
  prometheus: )") + kHash + "\n");
    // Streaming the error text means a refusal shows why it happened, not just that parsing
    // failed.
    ASSERT_TRUE(parsed) << parsed.error().text;
    const http::EndpointSecurity& security = parsed.value();
    ASSERT_TRUE(security.tls);
    EXPECT_EQ(security.tls->certFile, directory_ + "/cert.pem");
    EXPECT_EQ(security.tls->keyFile, directory_ + "/key.pem");
    EXPECT_EQ(security.tls->clientCaFile, directory_ + "/ca.pem");
    EXPECT_EQ(security.tls->clientAuth, http::ClientAuth::verifyIfGiven);
    EXPECT_EQ(security.tls->minVersion, http::TlsVersion::tls13);
    EXPECT_EQ(security.tls->maxVersion, http::TlsVersion::tls13);
    // Headers keep the order they are written in, so index 1 is X-Frame-Options, the second header
    // listed.
    ASSERT_EQ(security.headers.size(), 2u);
    EXPECT_EQ(security.headers[1].first, "X-Frame-Options");
    EXPECT_EQ(security.headers[1].second, "deny");
    ASSERT_EQ(security.users.size(), 1u);
    EXPECT_EQ(security.users.at("prometheus"), kHash);
}

// With only the two files given, the minimum is TLS 1.2, there is no maximum, and client
// certificates are not asked for. An absolute key_file path is kept exactly as written.
TEST_F(WebConfigTest, DefaultsAreTls12AndNoClientCertificates) {
    const auto parsed = check(
        "tls_server_config:\n  cert_file: cert.pem\n  key_file: " + directory_ + "/key.pem\n");
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed.value().tls->minVersion, http::TlsVersion::tls12);
    EXPECT_FALSE(parsed.value().tls->maxVersion);
    EXPECT_EQ(parsed.value().tls->clientAuth, http::ClientAuth::none);
    EXPECT_EQ(parsed.value().tls->keyFile, directory_ + "/key.pem");  // absolute stays
    EXPECT_TRUE(parsed.value().users.empty());

    // A CA without a stated policy is used to require and verify client certificates.
    const auto withCa = check(
        "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
        "  client_ca_file: ca.pem\n");
    ASSERT_TRUE(withCa) << withCa.error().text;
    EXPECT_EQ(withCa.value().tls->clientAuth, http::ClientAuth::requireAndVerify);

    // Empty text, a lone comment and a bare document marker are all accepted and yield no TLS and
    // no users, rather than "the file must be a mapping".
    for (const char* empty : {"", "# nothing\n", "---\n"}) {
        const auto nothing = check(empty);
        ASSERT_TRUE(nothing) << empty;
        EXPECT_FALSE(nothing.value().tls);
        EXPECT_TRUE(nothing.value().users.empty());
    }
}

// Each case must fail, and its error must start with the file prefix and contain the expected
// fragment. The error must never echo the plain password or the smuggled header line.
TEST_F(WebConfigTest, RefusesWhatItCannotHonourAndSaysWhy) {
    const std::string tls = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n";
    // `problem` need only be a substring, so a case can pin just the words that matter.
    struct Case {
        std::string text;
        std::string problem;  // part of the error text
    };
    const Case cases[] = {
        {"tls_server_config: [", "not valid YAML: line 1"},
        {"- a\n- b\n", "the file must be a mapping"},
        {"tls_config:\n  cert_file: x\n", "unsupported key tls_config (line 1)"},
        {tls + "  cipher_suites: [TLS_RSA_WITH_3DES_EDE_CBC_SHA]\n",
         "tls_server_config.cipher_suites[0] is not a cipher suite of the format: "
         "TLS_RSA_WITH_3DES_EDE_CBC_SHA (line 4)"},
        {tls + "  client_allowed_sans: [a]\n",
         "tls_server_config.client_allowed_sans needs client certificates that are verified"},
        {"tls_server_config:\n  key_file: key.pem\n", "tls_server_config.cert_file is missing"},
        {"tls_server_config:\n  cert_file: cert.pem\n", "tls_server_config.key_file is missing"},
        {"tls_server_config:\n  cert_file: missing.pem\n  key_file: key.pem\n",
         "missing.pem cannot be read: No such file or directory"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: empty.pem\n",
         "empty.pem cannot be read: it is empty"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: .\n",
         "key_file " + directory_ + "/. cannot be read: it is a directory"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         "so tls_server_config.client_ca_file is needed"},
        {tls + "  client_auth_type: Always\n", "client_auth_type must be one of"},
        {tls + "  min_version: TLS14\n", "min_version must be one of"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n", "max_version is older than"},
        {"tls_server_config:\n  cert_file: [a]\n  key_file: key.pem\n",
         "cert_file must be a single value"},
        {"http_server_config:\n  http2: true\n", "HTTP/2 is not supported"},
        {"http_server_config:\n  http2: maybe\n", "http2 must be true or false"},
        {"http_server_config:\n  headers:\n    Content-Type: text/html\n",
         "unsupported header http_server_config.headers.Content-Type"},
        {"http_server_config:\n  headers:\n    X-Frame-Options: \"a\\nSet-Cookie: b\"\n",
         "X-Frame-Options holds a control character"},
        {"http_server_config:\n  timeout: 5\n", "unsupported key http_server_config.timeout"},
        {"basic_auth_users:\n  alice: s3cret\n", "basic_auth_users.alice is not a bcrypt hash"},
        {"basic_auth_users:\n  alice: $6$salt$abc\n",
         "basic_auth_users.alice is not a bcrypt hash"},
        {"basic_auth_users:\n  \"a:b\": " + std::string(kHash) + "\n", "holds a colon"},
        {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
    };
    // The table is looped over with ASSERT_FALSE, so the first case that parses ends the test, and
    // `c.text` shows which one.
    for (const Case& c : cases) {
        const auto parsed = check(c.text);
        ASSERT_FALSE(parsed) << c.text;
        const std::string& text = parsed.error().text;
        // `rfind` from position 0 is a starts-with test: it finds the prefix only at the start.
        EXPECT_EQ(text.rfind("web configuration web.yml: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.problem), std::string::npos) << text;
        // The alice case gives "s3cret" where a bcrypt hash belongs, and the header case embeds
        // "\nSet-Cookie: b" in a value. Neither may appear in the error, so rejected values are
        // not quoted back.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("Set-Cookie"), std::string::npos) << text;
    }
}

// Root bypasses permission bits, so locked.pem, set to mode 0 in SetUp, would be readable and the
// refusal could not be seen.
TEST_F(WebConfigTest, AnUnreadableFileIsNamed) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
    // key.pem is valid here, so the only failure can come from cert_file.
    const auto parsed = check("tls_server_config:\n  cert_file: locked.pem\n  key_file: key.pem\n");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text.find("locked.pem cannot be read: Permission denied"),
              std::string::npos)
        << parsed.error().text;
}

// `load` reads a file from disk. A missing file yields exactly the full path followed by the
// system error, with nothing else.
TEST_F(WebConfigTest, LoadNamesAMissingFileAndReadsFilesBesideIt) {
    const auto missing = load(directory_ + "/none.yml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "web configuration " + directory_ +
                                        "/none.yml: cannot be read: No such file or directory");

    // The configuration is written beside the PEM files; cert.pem then resolves to directory_ +
    // "/cert.pem", so relative names are taken from the loaded file's own directory.
    std::ofstream(directory_ + "/web.yml") << "tls_server_config:\n  cert_file: cert.pem\n"
                                              "  key_file: key.pem\n";
    const auto loaded = load(directory_ + "/web.yml");
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded.value().tls->certFile, directory_ + "/cert.pem");
}

// The format's own kinds of example files, good and bad, each read as the whole file it is.
TEST(WebConfigExamples, EachFileIsReadOrRefusedAsTheFormatSays) {
    // The example files live under this directory; the bad ones are in its bad/ subdirectory.
    const std::string dir = PDE_WEBCONFIG_TESTDATA;
    using Check = void (*)(const http::EndpointSecurity&);
    // An empty `problem` means the file must load and `check` must hold for the result. Otherwise
    // loading must fail with `problem` somewhere in the error. `Check` is a plain function
    // pointer, so only captureless lambdas fit.
    struct Case {
        std::string file;
        std::string problem;  // empty: accepted, and `check` holds
        Check check = nullptr;
    };
    const std::vector<Case> cases = {
        {"empty.yml", "", [](const http::EndpointSecurity& s) { EXPECT_FALSE(s.tls); }},
        {"tls.yml", "",
         [](const http::EndpointSecurity& s) {
             ASSERT_TRUE(s.tls);
             EXPECT_EQ(s.tls->minVersion, http::TlsVersion::tls12);
             EXPECT_TRUE(s.tls->cipherSuites.empty());
             EXPECT_TRUE(s.tls->groups.empty());
             EXPECT_TRUE(s.tls->preferServerCipherSuites);
             EXPECT_TRUE(s.tls->clientAllowedSans.empty());
         }},
        {"verify_if_given.yml", "",
         [](const http::EndpointSecurity& s) {
             EXPECT_EQ(s.tls->clientAuth, http::ClientAuth::verifyIfGiven);
         }},
        {"require_any.yml", "",
         [](const http::EndpointSecurity& s) {
             EXPECT_EQ(s.tls->clientAuth, http::ClientAuth::requireAny);
         }},
        {"require_client_cert_old_name.yml", "",
         [](const http::EndpointSecurity& s) {
             // The older name for requiring any client certificate maps to the same value as
             // require_any.yml.
             EXPECT_EQ(s.tls->clientAuth, http::ClientAuth::requireAny);
         }},
        {"require_and_verify.yml", "",
         [](const http::EndpointSecurity& s) {
             EXPECT_EQ(s.tls->clientAuth, http::ClientAuth::requireAndVerify);
         }},
        {"all_ciphers.yml", "",
         [](const http::EndpointSecurity& s) {
             // The three TLS 1.3 names change nothing; the others keep their order.
             ASSERT_EQ(s.tls->cipherSuites.size(), 14u);
             EXPECT_EQ(s.tls->cipherSuites.front(), "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
             EXPECT_EQ(s.tls->cipherSuites[6], "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA");
             EXPECT_EQ(s.tls->cipherSuites.back(), "TLS_RSA_WITH_AES_256_GCM_SHA384");
         }},
        {"some_ciphers.yml", "",
         [](const http::EndpointSecurity& s) {
             EXPECT_EQ(s.tls->cipherSuites,
                       (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                 "TLS_RSA_WITH_AES_128_CBC_SHA"}));
             // This file also caps the protocol at TLS 1.2, so both lists and versions are read
             // from one file.
             EXPECT_EQ(s.tls->maxVersion, http::TlsVersion::tls12);
         }},
        {"some_ciphers_client_order.yml", "",
         [](const http::EndpointSecurity& s) {
             // Turning off server cipher preference does not change the parsed suites, which still
             // number two.
             EXPECT_FALSE(s.tls->preferServerCipherSuites);
             EXPECT_EQ(s.tls->cipherSuites.size(), 2u);
         }},
        {"all_curves.yml", "",
         [](const http::EndpointSecurity& s) {
             // The curves come back in the order CurveP256, CurveP384, CurveP521, X25519 named in
             // the curve error, as group names.
             EXPECT_EQ(s.tls->groups,
                       (std::vector<std::string>{"P-256", "P-384", "P-521", "X25519"}));
         }},
        {"some_curves.yml", "",
         [](const http::EndpointSecurity& s) {
             EXPECT_EQ(s.tls->groups, std::vector<std::string>{"P-521"});
             EXPECT_EQ(s.tls->minVersion, http::TlsVersion::tls13);
         }},
        {"no_http2.yml", "",
         [](const http::EndpointSecurity& s) {
             EXPECT_EQ(s.tls->cipherSuites,
                       std::vector<std::string>{"TLS_RSA_WITH_AES_128_CBC_SHA"});
         }},
        {"http2_cipher_without_http2.yml", "",
         [](const http::EndpointSecurity& s) { EXPECT_EQ(s.tls->cipherSuites.size(), 1u); }},
        {"allowed_sans.yml", "",
         [](const http::EndpointSecurity& s) {
             // Allowed SANs need verified client certificates, and this file's policy gives that.
             EXPECT_EQ(s.tls->clientAuth, http::ClientAuth::requireAndVerify);
             EXPECT_EQ(s.tls->clientAllowedSans,
                       (std::vector<std::string>{"prometheus.example.net", "192.0.2.7",
                                                 "spiffe://example.net/prometheus"}));
         }},
        {"headers.yml", "",
         [](const http::EndpointSecurity& s) {
             ASSERT_EQ(s.headers.size(), 5u);
             EXPECT_EQ(s.headers[4].second, "default-src 'self' *.monitoring.example.net");
         }},
        {"users.yml", "", [](const http::EndpointSecurity& s) { EXPECT_EQ(s.users.size(), 2u); }},
        {"users_without_tls.yml", "",
         [](const http::EndpointSecurity& s) {
             // Basic auth users are read without any TLS section.
             EXPECT_FALSE(s.tls);
             EXPECT_EQ(s.users.size(), 1u);
         }},
        {"bad/junk.yml", "the file must be a mapping"},
        {"bad/junk_key.yml", "unsupported key tls_server_config.cert_flie (line 2)"},
        {"bad/cert_empty.yml", "tls_server_config.cert_file"},
        {"bad/key_empty.yml", "tls_server_config.key_file"},
        {"bad/cert_absent.yml", "absent.crt cannot be read: No such file or directory"},
        {"bad/key_absent.yml", "absent.key cannot be read: No such file or directory"},
        {"bad/client_ca_absent.yml", "absent.pem cannot be read: No such file or directory"},
        {"bad/client_ca_missing.yml", "tls_server_config.client_ca_file is needed"},
        {"bad/client_auth_invented.yml", "tls_server_config.client_auth_type must be one of"},
        {"bad/cipher_invented.yml",
         "tls_server_config.cipher_suites[0] is not a cipher suite of the format: "
         "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA2048 (line 5)"},
        {"bad/cipher_insecure.yml", "is not a cipher suite of the format: TLS_RSA_WITH_RC4"},
        {"bad/ciphers_not_a_list.yml", "tls_server_config.cipher_suites must be a list (line 4)"},
        {"bad/curve_invented.yml",
         "tls_server_config.curve_preferences[0] must be one of CurveP256, CurveP384, "
         "CurveP521, X25519 (line 5)"},
        {"bad/version_invented.yml", "tls_server_config.min_version must be one of"},
        {"bad/prefer_not_a_boolean.yml",
         "tls_server_config.prefer_server_cipher_suites must be true or false (line 4)"},
        {"bad/sans_unverified.yml", "client_allowed_sans needs client certificates that are"},
        {"bad/sans_empty_name.yml", "tls_server_config.client_allowed_sans[0]"},
        {"bad/user_not_bcrypt.yml", "basic_auth_users.john is not a bcrypt hash"},
        {"bad/header_content_type_options.yml",
         "http_server_config.headers.X-Content-Type-Options must be one of nosniff (line 3)"},
        {"bad/header_frame_options.yml",
         "http_server_config.headers.X-Frame-Options must be one of deny, sameorigin"},
        {"bad/header_extra.yml", "unsupported header http_server_config.headers.Content-Type"},
        {"bad/http2.yml", "HTTP/2 is not supported"},
    };
    for (const Case& c : cases) {
        // The trace attaches the file name to every failure in this iteration, including those
        // raised inside the `check` lambdas.
        SCOPED_TRACE(c.file);
        const auto loaded = load(dir + "/" + c.file);
        // `c.check` is called without a null test, so every accepted case must supply one.
        if (c.problem.empty()) {
            // An ASSERT here ends the whole test, so the example files that follow in the table
            // are not read after an unexpected refusal.
            ASSERT_TRUE(loaded) << loaded.error().text;
            c.check(loaded.value());
        } else {
            ASSERT_FALSE(loaded);
            // Bad files are matched only by substring, so each `problem` carries just as much of
            // the message, sometimes with its line number, as that file pins down.
            EXPECT_NE(loaded.error().text.find(c.problem), std::string::npos)
                << loaded.error().text;
        }
    }
}

}  // namespace
}  // namespace webconfig
