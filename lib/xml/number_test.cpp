/*
 * Table-driven tests of decodeInteger and decodeNumber, plus exact checks of their error texts.
 * Each case pairs a text with the value it must read as, or with nullopt where decoding must fail.
 * A loop runs each table case and compares the value exactly. A separate test covers floats too
 * small for a double, which must read as zero with their sign kept.
 */
#include "xml/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

struct IntegerCase {
    std::string text;
    std::optional<std::int64_t> want;  // nullopt: the text must fail
};

TEST(DecodeInteger, ReadsPlainDecimalIntegersOnly) {
    const IntegerCase cases[] = {
        {"", 0},
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {" 42\t\r\n", 42},
        {"\xC2\xA0"
         "42"
         "\xE3\x80\x80",
         42},  // no-break space, ideographic space
        {"\xE2\x80\x8A"
         "42"
         "\xC2\x85",
         42},  // hair space, next line
        {"\xE2\x80\xAF\xE2\x81\x9F"
         "1\xE1\x9A\x80",
         1},  // narrow nbsp, math space, ogham
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {" ", std::nullopt},
        {"\xC2\xA0", std::nullopt},
        {"4 2", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"+-1", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"\xE2\x80\x8B"
         "1",
         std::nullopt},  // zero-width space is not white space
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = xml::decodeInteger(c.text);
        if (c.want) {
            // ASSERT rather than EXPECT, so got.value() is never read from a failed result; the
            // first such failure ends the whole test.
            ASSERT_TRUE(got.ok()) << '"' << c.text << "\": " << got.error().text;
            EXPECT_EQ(got.value(), *c.want) << '"' << c.text << '"';
        } else {
            // gtest evaluates the streamed message only when the check fails, so got.value() is
            // read only when the result unexpectedly succeeded.
            EXPECT_FALSE(got.ok()) << '"' << c.text << "\" read as " << got.value();
        }
    }
}

TEST(DecodeInteger, ErrorTextsQuoteTheText) {
    // After trimming, " " leaves nothing, which is a parse failure. "99999999999999999999" is all
    // digits but above 9223372036854775807, which gives the out-of-range text instead.
    EXPECT_EQ(xml::decodeInteger(" ").error().text, "cannot parse \" \" as an integer");
    EXPECT_EQ(xml::decodeInteger("99999999999999999999").error().text,
              "integer \"99999999999999999999\" out of range");
}

struct NumberCase {
    std::string text;
    std::optional<double> want;  // nullopt: the text must fail
};

TEST(DecodeNumber, ReadsPlainDecimalNumbersOnly) {
    // The edge cases rest on rounding to the nearest double. "2e-324" is below half of denorm_min
    // (about 4.94e-324), so it reads as 0, while "5e-324" reads as denorm_min. "0.01e311" and
    // "1000e306" both equal 1e309, which is above the double maximum, so they fail.
    const NumberCase cases[] = {
        {"", 0.0},
        {"0", 0.0},
        {"12", 12.0},
        {"-12.5", -12.5},
        {"+0.25", 0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"-2.5e-3", -0.0025},
        {" \t 3.75 \n", 3.75},
        {"\xE2\x80\x80"
         "3"
         "\xE2\x80\xA8",
         3.0},  // en quad, line separator
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1e-400", 0.0},  // too small for a double: reads as zero
        {"2e-324", 0.0},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {" ", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,5", std::nullopt},
        {"1_000", std::nullopt},
        {"0x1p3", std::nullopt},
        {"inf", std::nullopt},
        {"-Infinity", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"12 kb", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1.7976931348623159e308", std::nullopt},
        {"0.01e311", std::nullopt},
        {"1000e306", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = xml::decodeNumber(c.text);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << '"' << c.text << "\": " << got.error().text;
            // Exact equality holds because each expected literal rounds to the same double as its
            // text, e.g. "-2.5e-3" and -0.0025.
            EXPECT_EQ(got.value(), *c.want) << '"' << c.text << '"';
        } else {
            EXPECT_FALSE(got.ok()) << '"' << c.text << "\" read as " << got.value();
        }
    }
}

TEST(DecodeNumber, TooSmallForADoubleReadsAsSignedZero) {
    // "0." with 400 zeros and then a 1 is 1e-401, far below denorm_min, so it reads as zero rather
    // than failing.
    auto longFraction = xml::decodeNumber("0." + std::string(400, '0') + "1");
    ASSERT_TRUE(longFraction.ok()) << longFraction.error().text;
    EXPECT_EQ(longFraction.value(), 0.0);

    auto negative = xml::decodeNumber("-1e-400");
    ASSERT_TRUE(negative.ok()) << negative.error().text;
    EXPECT_EQ(negative.value(), 0.0);
    // EXPECT_EQ against 0.0 also passes for -0.0, so only signbit shows that the minus sign
    // survived.
    EXPECT_TRUE(std::signbit(negative.value()));

    // A 1 followed by 400 zeros is 1e400, above the largest double, so it fails even though no
    // exponent is written.
    auto longInteger = xml::decodeNumber("1" + std::string(400, '0'));
    EXPECT_FALSE(longInteger.ok());
}

TEST(DecodeNumber, ErrorTextsQuoteTheText) {
    EXPECT_EQ(xml::decodeNumber("n/a").error().text, "cannot parse \"n/a\" as a number");
    EXPECT_EQ(xml::decodeNumber("1e999").error().text, "number \"1e999\" out of range");
    // A 100-character text is quoted as its first 40 characters followed by "...".
    EXPECT_EQ(xml::decodeNumber(std::string(100, 'x')).error().text,
              "cannot parse \"" + std::string(40, 'x') + "...\" as a number");
}

}  // namespace
