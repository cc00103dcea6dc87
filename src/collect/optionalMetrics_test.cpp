/*
 * Tests that group lists parse to the expected flags, blanks and empty elements included. They
 * also check that unknown names, including a wrong case, are refused with an error naming them.
 */
#include "collect/optionalMetrics.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OptionalMetricsSetting, GroupsByName) {
    const struct {
        const char* list;
        bool contentVersions;
    } cases[] = {
        {"", false},
        {" , ", false},
        {"content_versions", true},
        {" content_versions ,", true},
        {"content_versions,content_versions", true},
    };
    for (const auto& c : cases) {
        const auto groups = parseOptionalMetrics(c.list);
        // ASSERT ends the test here, so value() is never called on a failed result.
        ASSERT_TRUE(groups) << '"' << c.list << '"';
        EXPECT_EQ(groups.value().contentVersions, c.contentVersions) << '"' << c.list << '"';
    }
}

TEST(OptionalMetricsSetting, UnknownNameIsRefusedByName) {
    for (const char* list : {"content_version", "content_versions,ha", "Content_Versions"}) {
        const auto groups = parseOptionalMetrics(list);
        ASSERT_FALSE(groups) << list;
        EXPECT_NE(groups.error().text.find("unknown optional metrics group"), std::string::npos);
    }
    // The name in the message is the trimmed one, so " ha" is quoted as "ha".
    EXPECT_NE(parseOptionalMetrics("content_versions, ha").error().text.find("\"ha\""),
              std::string::npos);
}

}  // namespace
