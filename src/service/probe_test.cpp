/*
 * Tests probeTargetName alone, with tables of request targets: in one the single target value
 * decodes to the expected name; in the other the query is refused with the expected error text.
 */
#include "service/probe.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ProbeTargetName, OneTargetParameterIsTheName) {
    // Percent-escapes, "+" as a space, an empty value and values shaped like hosts or URLs all
    // come through as plain names; refusing those is left to the lookup among the file's targets.
    const struct {
        const char* requestTarget;
        const char* name;
    } cases[] = {
        {"/probe?target=emea", "emea"},
        {"/probe?module=x&target=lab_2.x", "lab_2.x"},
        {"/probe?target=em%65a", "emea"},
        {"/probe?target=a+b", "a b"},
        {"/probe?target=", ""},
        {"/probe?target=panorama.example.com%3A443", "panorama.example.com:443"},
        {"/probe?target=https%3A%2F%2Fevil.example%2F", "https://evil.example/"},
    };
    for (const auto& c : cases) {
        const auto name = probeTargetName(c.requestTarget);
        // ASSERT stops the test at the first failing case, so value() is never read from an error.
        ASSERT_TRUE(name) << c.requestTarget << ": " << name.error().text;
        EXPECT_EQ(name.value(), c.name) << c.requestTarget;
    }
}

TEST(ProbeTargetName, MissingOrRepeatedTargetIsRefused) {
    // Keys match exactly after decoding: "Target" and "targets" leave the parameter missing, while
    // "targ%65t" counts as a second "target".
    const struct {
        const char* requestTarget;
        const char* error;
    } cases[] = {
        {"/probe", "The target parameter is missing."},
        {"/probe?", "The target parameter is missing."},
        {"/probe?Target=emea", "The target parameter is missing."},
        {"/probe?targets=emea", "The target parameter is missing."},
        {"/probe?target=emea&target=apac", "The target parameter is given more than once."},
        {"/probe?target=emea&target=emea", "The target parameter is given more than once."},
        {"/probe?targ%65t=emea&target=apac", "The target parameter is given more than once."},
        {"/probe?target=%zz", "The query of the request cannot be read."},
    };
    for (const auto& c : cases) {
        const auto name = probeTargetName(c.requestTarget);
        ASSERT_FALSE(name) << c.requestTarget;
        EXPECT_EQ(name.error().text, c.error) << c.requestTarget;
    }
}

}  // namespace
