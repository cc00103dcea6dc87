/*
 * Table test of noProxyWithLoopback: each row gives a configured NO_PROXY text and the exact
 * result expected, and PrintTo names a failing row by its configured text.
 */
#include "https/no_proxy.hpp"

#include <gtest/gtest.h>

namespace https {
namespace {

struct NoProxyCase {
    const char* configured;
    const char* want;
};

void PrintTo(const NoProxyCase& row, std::ostream* out) {
    *out << '"' << row.configured << '"';
}

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, AlwaysAddsLoopback) {
    EXPECT_EQ(noProxyWithLoopback(GetParam().configured), GetParam().want);
}

// The third row shows trimming and dropped empty entries; "a.example, * " shows that a trimmed "*"
// anywhere discards the other entries.
INSTANTIATE_TEST_SUITE_P(Cases, NoProxyTest,
                         testing::Values(NoProxyCase{"", "localhost,127.0.0.0/8,::1"},
                                         NoProxyCase{"pano.example",
                                                     "pano.example,localhost,127.0.0.0/8,::1"},
                                         NoProxyCase{" .corp , 10.0.0.0/8,,",
                                                     ".corp,10.0.0.0/8,localhost,127.0.0.0/8,::1"},
                                         NoProxyCase{"*", "*"}, NoProxyCase{"a.example, * ", "*"}));

}  // namespace
}  // namespace https
