/*
 * Table test of requestErrorText: each named row gives a request URL, a libcurl-like cause and the
 * exact text expected; the last argument of the instantiation names each case by its row name.
 */
#include "https/redaction.hpp"

#include <gtest/gtest.h>

namespace https {
namespace {

struct RedactionCase {
    const char* name;
    const char* url;
    const char* cause;
    const char* want;
};

void PrintTo(const RedactionCase& row, std::ostream* out) {
    *out << row.name;
}

class RequestErrorTextTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RequestErrorTextTest, ShowsTheUrlWithoutQuery) {
    const auto& row = GetParam();
    EXPECT_EQ(requestErrorText(row.url, row.cause), row.want);
}

// In CauseQuotesOnlyTheQuery, "?key=K3Y" is erased though no scheme precedes it; in
// CauseQuotesARedirectTarget the target's query differs from the request's and is cut up to the
// closing quote as a quoted URL; FragmentDropped has no '?', so only the URL part is cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestErrorTextTest,
    testing::Values(
        RedactionCase{"PlainCause", "https://pano:8443/api?key=K3Y&type=op",
                      "Failed to connect to pano port 8443: Connection refused",
                      "Get \"https://pano:8443/api\": Failed to connect to pano port 8443: "
                      "Connection refused"},
        RedactionCase{"CauseQuotesTheUrl", "https://pano/api?type=keygen&password=s%20cret",
                      "URL rejected: https://pano/api?type=keygen&password=s%20cret is bad",
                      "Get \"https://pano/api\": URL rejected: https://pano/api is bad"},
        RedactionCase{"CauseQuotesOnlyTheQuery", "https://pano/api?key=K3Y",
                      "bad request line GET /api?key=K3Y HTTP/1.1",
                      "Get \"https://pano/api\": bad request line GET /api HTTP/1.1"},
        RedactionCase{"CauseQuotesARedirectTarget", "https://pano/api?key=K3Y",
                      "Redirect to 'https://other/api?key=K3Y&x=1' refused",
                      "Get \"https://pano/api\": Redirect to 'https://other/api' refused"},
        RedactionCase{"FragmentDropped", "https://pano/api#part", "timed out",
                      "Get \"https://pano/api\": timed out"},
        RedactionCase{"NoQuery", "https://[::1]:9443/api", "timed out",
                      "Get \"https://[::1]:9443/api\": timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace https
