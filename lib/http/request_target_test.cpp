#include "http/request_target.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

struct CleanCase {
    const char* path;
    const char* clean;
};

TEST(CleanPath, FollowsTheLexicalRules) {
    const CleanCase cases[] = {
        {"", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"/", "/"},
        {"//", "/"},
        {"/metrics", "/metrics"},
        {"//metrics", "/metrics"},
        {"/metrics//", "/metrics/"},
        {"/metrics/", "/metrics/"},
        {"/a/../metrics", "/metrics"},
        {"/a/b/../../metrics", "/metrics"},
        {"/./", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/../", "/"},
        {"/../../a", "/a"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/...", "/..."},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/abc/def/../../..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << "path: " << c.path;
}

TEST(ParseRequestTarget, SplitsAndDecodes) {
    struct Case {
        const char* target;
        const char* origin;
        const char* path;
        bool hasQuery;
        const char* rawQuery;
    };
    const Case cases[] = {
        {"/metrics", "", "/metrics", false, ""},
        {"/metrics?x=1", "", "/metrics", true, "x=1"},
        {"/metrics?", "", "/metrics", true, ""},
        {"/%2Fmetrics", "", "//metrics", false, ""},
        {"/a%20b%3f?q=%20", "", "/a b?", true, "q=%20"},
        {"/a?b?c", "", "/a", true, "b?c"},
        {"http://example.com:9393//metrics?x", "http://example.com:9393", "//metrics", true, "x"},
        {"http://example.com", "http://example.com", "", false, ""},
        {"https://h?x", "https://h", "", true, "x"},
        {"*", "", "*", false, ""},
        {"http://h/a{b}", "http://h", "/a{b}", false, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parseRequestTarget(c.target);
        ASSERT_TRUE(parsed) << c.target;
        EXPECT_EQ(parsed->origin, c.origin) << c.target;
        EXPECT_EQ(parsed->path, c.path) << c.target;
        EXPECT_EQ(parsed->hasQuery, c.hasQuery) << c.target;
        EXPECT_EQ(parsed->rawQuery, c.rawQuery) << c.target;
    }
}

TEST(ParseRequestTarget, RejectsMalformedTargets) {
    for (const char* target :
         {"", "/%zz", "/a%2", "/a%", "example.com:443", "1http://h/", "h:/x"}) {
        EXPECT_FALSE(parseRequestTarget(target)) << target;
    }
}

TEST(WithPath, EscapesThePathAndKeepsOriginAndQuery) {
    const auto target = parseRequestTarget("http://h:1//a%20b?x=%20").value();
    EXPECT_EQ(withPath(target, "/a b"), "http://h:1/a%20b?x=%20");
    EXPECT_EQ(withPath(RequestTarget{}, "/metrics"), "/metrics");
    EXPECT_EQ(escapePath("/a-_.~$&+,:;=@/%?#!\xC3\xA9"), "/a-_.~$&+,:;=@/%25%3F%23%21%C3%A9");
}

}  // namespace
}  // namespace http
