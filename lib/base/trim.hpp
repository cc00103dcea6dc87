// Trimming shared by the parsers of outside text: blanks (spaces and tabs, the optional white
// space of header fields and lists) and the characters that Unicode classes as white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// `text` without spaces and tabs at either end.
constexpr std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

namespace detail {

// The UTF-8 forms of the Unicode white space outside ASCII. Each has exactly one valid
// encoding, so matching these byte sequences accepts exactly the white space and never a
// malformed sequence.
inline constexpr std::string_view kMultiByteSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

constexpr bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool isAscii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

}  // namespace detail

// The size of the Unicode white-space character that `text` starts with, or 0.
constexpr std::size_t leadingUnicodeSpace(std::string_view text) {
    if (text.empty()) return 0;
    // Nearly every text begins with ASCII, which no multi-byte form does.
    if (detail::isAscii(text.front())) return detail::isAsciiSpace(text.front()) ? 1 : 0;
    for (const std::string_view space : detail::kMultiByteSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// The size of the Unicode white-space character that `text` ends with, or 0.
constexpr std::size_t trailingUnicodeSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (detail::isAscii(text.back())) return detail::isAsciiSpace(text.back()) ? 1 : 0;
    for (const std::string_view space : detail::kMultiByteSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// `text` without Unicode white space at either end.
constexpr std::string_view trimUnicodeSpace(std::string_view text) {
    while (const std::size_t size = leadingUnicodeSpace(text)) text.remove_prefix(size);
    while (const std::size_t size = trailingUnicodeSpace(text)) text.remove_suffix(size);
    return text;
}

}  // namespace base
