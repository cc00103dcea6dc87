/*
 * Checks that each accepted form gives the expected host and port and that describe returns the
 * text unchanged, and that inputs without a port, with a bad, signed or padded port, or with an
 * unbracketed, empty or non-IPv6 bracketed host are refused.
 */
#include "http/listen_address.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ListenAddress, ParsesTheThreeForms) {
    struct Case {
        const char* text;
        const char* host;
        unsigned short port;
        const char* shown;
    };
    const Case cases[] = {
        {":9393", "", 9393, ":9393"},
        {"127.0.0.1:9500", "127.0.0.1", 9500, "127.0.0.1:9500"},
        {"localhost:0", "localhost", 0, "localhost:0"},
        {"[::1]:9500", "::1", 9500, "[::1]:9500"},
        {"[::]:65535", "::", 65535, "[::]:65535"},
    };
    for (const Case& c : cases) {
        const auto parsed = parseListenAddress(c.text);
        // ASSERT ends the test at the first failed parse, so value() is read only from a
        // successful one.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
        EXPECT_EQ(parsed.value().host, c.host) << c.text;
        EXPECT_EQ(parsed.value().port, c.port) << c.text;
        EXPECT_EQ(describe(parsed.value()), c.shown) << c.text;
    }
}

TEST(ListenAddress, RefusesWhatIsNoAddress) {
    const char* refused[] = {"",        "9393",          ":",        ":65536",   ":-1",
                             ": 9393",  ":9393 ",        ":0x10",    "::1:9393", "[::1:9393",
                             "[]:9393", "[10.0.0.1]:80", "a b:9393", "host:port"};
    for (const char* text : refused) {
        const auto parsed = parseListenAddress(text);
        EXPECT_FALSE(parsed) << text;
    }
}

}  // namespace
}  // namespace http
