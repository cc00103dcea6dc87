/*
 * Turns element and attribute text into int64 or double values for the decoder. Empty text decodes
 * as 0. Other text is trimmed of Unicode white space, checked against a strict decimal grammar
 * written here, and only then passed to from_chars, so forms that from_chars might take, such as
 * "inf" or a partial match, are refused. Error texts quote the original untrimmed text. Doubles
 * whose magnitude is too small become a signed zero, while values that are too large are errors.
 */
#include "xml/number.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "xml/excerpt.hpp"

namespace xml {

namespace {

// Length of the ASCII digit run starting at `from`; for example, "12a" from 0 gives 2.
std::size_t countDigits(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && base::isAsciiDigit(text[end])) ++end;
    return end - from;
}

std::size_t signSize(std::string_view text) {
    return !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
}

// from_chars reads a leading '-' but refuses '+'.
std::string_view withoutPlus(std::string_view text) {
    return text.starts_with('+') ? text.substr(1) : text;
}

// An optional sign followed by at least one digit and nothing else: "+7" passes, while "-" and
// "1.0" fail.
bool isDecimalInteger(std::string_view text) {
    std::size_t digitsAt = signSize(text);
    std::size_t digits = countDigits(text, digitsAt);
    return digits > 0 && digitsAt + digits == text.size();
}

// Accepts forms such as "1.", ".5" and "-1e2", but not "." alone, and not an exponent marker
// without digits, as in "1e".
bool isDecimalNumber(std::string_view text) {
    std::size_t at = signSize(text);
    std::size_t mantissaDigits = countDigits(text, at);
    at += mantissaDigits;
    if (at < text.size() && text[at] == '.') {
        std::size_t fractionDigits = countDigits(text, at + 1);
        mantissaDigits += fractionDigits;
        at += 1 + fractionDigits;
    }
    if (mantissaDigits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        at += signSize(text.substr(at));
        std::size_t exponentDigits = countDigits(text, at);
        if (exponentDigits == 0) return false;
        at += exponentDigits;
    }
    return at == text.size();
}

// The power of ten of the leading significant digit of a text that isDecimalNumber accepted.
// from_chars reports overflow and underflow alike; the sign of this tells them apart.
long long leadingPowerOfTen(std::string_view text) {
    text.remove_prefix(signSize(text));
    std::size_t exponentAt = std::min(text.find_first_of("eE"), text.size());
    long long exponent = 0;
    for (char c : text.substr(exponentAt + (exponentAt < text.size() ? 1 : 0))) {
        // The cap stops a long run of exponent digits from overflowing the long long.
        if (base::isAsciiDigit(c)) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    // The grammar allows '-' after the mantissa only as the exponent's sign, so finding one makes
    // the exponent negative.
    if (text.substr(exponentAt).find('-') != std::string_view::npos) exponent = -exponent;

    std::string_view mantissa = text.substr(0, exponentAt);
    std::size_t pointAt = std::min(mantissa.find('.'), mantissa.size());
    std::size_t firstSignificant = mantissa.find_first_of("123456789");
    long long position = static_cast<long long>(pointAt) - static_cast<long long>(firstSignificant);
    // Digits before the point count from 0 at the units; after it, from -1 at the tenths.
    return exponent + (firstSignificant < pointAt ? position - 1 : position);
}

}  // namespace

base::Result<std::int64_t> decodeInteger(std::string_view text) {
    // Only truly empty text gives 0. A lone space is trimmed to empty and then fails the grammar
    // check.
    if (text.empty()) return std::int64_t{0};
    std::string_view trimmed = base::trimUnicodeSpace(text);
    if (!isDecimalInteger(trimmed)) {
        return base::Error{"cannot parse " + detail::quoteExcerpt(text) + " as an integer"};
    }
    // Validation already guarantees every byte is consumed, so only the error code is checked. For
    // example, "9223372036854775808" is out of range.
    std::string_view digits = withoutPlus(trimmed);
    std::int64_t value = 0;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
        return base::Error{"integer " + detail::quoteExcerpt(text) + " out of range"};
    }
    return value;
}

base::Result<double> decodeNumber(std::string_view text) {
    if (text.empty()) return 0.0;
    std::string_view trimmed = base::trimUnicodeSpace(text);
    if (!isDecimalNumber(trimmed)) {
        return base::Error{"cannot parse " + detail::quoteExcerpt(text) + " as a number"};
    }
    std::string_view digits = withoutPlus(trimmed);
    double value = 0;
    auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
        // A leading power of ten of zero or more means the value is too large. A negative one
        // means it is too small, so "-1e-400" yields -0.0.
        if (leadingPowerOfTen(trimmed) >= 0) {
            return base::Error{"number " + detail::quoteExcerpt(text) + " out of range"};
        }
        return trimmed.starts_with('-') ? -0.0 : 0.0;
    }
    return value;
}

}  // namespace xml
