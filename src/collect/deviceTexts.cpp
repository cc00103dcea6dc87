/*
 * Reads figures from text by cutting pieces off the front of a string_view passed by reference.
 * takeNumber and takePrefix change the text only when they succeed. takeDays works on a copy and
 * moves the text on only when the whole day prefix matched. The two public parsers chain these
 * steps and require the text to be used up.
 */
#include "collect/deviceTexts.hpp"

#include <cstddef>
#include <cstdint>

#include "base/ascii.hpp"

namespace {

// Reads a run of digits of length [minDigits, maxDigits] at the front of text and removes it.
std::optional<std::uint64_t> takeNumber(std::string_view& text, std::size_t minDigits,
                                        std::size_t maxDigits) {
    std::size_t length = 0;
    while (length < text.size() && base::isAsciiDigit(text[length])) ++length;
    // The cap keeps the value exact. Up to fifteen digits fit in uint64_t without overflow and
    // stay exact once converted to double.
    if (length < minDigits || length > maxDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = value * 10 + (text[i] - '0');
    text.remove_prefix(length);
    return value;
}

bool takePrefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// "N day, " or "N days, " at the front of text, when it is there.
std::optional<std::uint64_t> takeDays(std::string_view& text) {
    // On a copy, so that "3 days" without ", " leaves the text whole. The hour parse then fails on
    // " days".
    std::string_view rest = text;
    const auto days = takeNumber(rest, 1, 9);
    if (!days || !takePrefix(rest, " day")) return std::nullopt;
    // The "s" is optional, so both "1 day" and "1 days" are accepted.
    takePrefix(rest, "s");
    if (!takePrefix(rest, ", ")) return std::nullopt;
    text = rest;
    return days;
}

}  // namespace

std::optional<double> parseUptimeSeconds(std::string_view text) {
    // No day prefix counts as zero days.
    const std::uint64_t days = takeDays(text).value_or(0);
    const auto hours = takeNumber(text, 1, 2);
    if (!hours || !takePrefix(text, ":")) return std::nullopt;
    const auto minutes = takeNumber(text, 2, 2);
    if (!minutes || *minutes >= 60 || !takePrefix(text, ":")) return std::nullopt;
    const auto seconds = takeNumber(text, 2, 2);
    if (!seconds || *seconds >= 60 || !text.empty()) return std::nullopt;
    // For "1 day, 0:00:05" this gives ((1*24+0)*60+0)*60+5 = 86405. Nine-digit days times 86400
    // stays far below the uint64_t limit.
    return static_cast<double>(((days * 24 + *hours) * 60 + *minutes) * 60 + *seconds);
}

std::optional<double> parseContentRelease(std::string_view text) {
    const auto release = takeNumber(text, 1, 15);
    // In "8700-8000" the release is 8700 and the next character is '-'. A bare "8700" fails here.
    if (!release || text.empty() || (text.front() != '-' && text.front() != '.')) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < text.size() && base::isAsciiDigit(text[digits])) ++digits;
    // The digits must run to the end, so "8700-8000-1" and "10.1.3" stop early and give no figure.
    if (digits == 0 || digits != text.size()) return std::nullopt;
    return static_cast<double>(*release);
}
