// Byte classes and field-value helpers of the HTTP grammar: ASCII only, whatever the locale.
#pragma once

#include <string_view>

namespace http {

inline bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether every byte of `text` is a letter, a digit or one of `others`.
inline bool allAlnumOr(std::string_view text, std::string_view others) {
    for (const char c : text) {
        if (!isAlpha(c) && !isDigit(c) && others.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace http
