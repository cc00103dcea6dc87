// Message texts for log records: operands joined the way Go's fmt.Sprint joins them, or a
// format whose `%v` markers take the arguments' texts in turn.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"

namespace console {

namespace detail {

// One operand turned into its text. `isText` tells whether the operand was a text, which
// decides where `message` puts blanks.
struct Operand {
    std::string text;
    bool isText;
};

template <class>
inline constexpr bool unsupportedOperand = false;

template <class Number>
std::string numberText(Number value) {
    // Wide enough for any integer and for the shortest round-trip form of any floating value.
    std::array<char, 64> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    return std::string(buffer.data(), end);
}

// Texts: std::string, std::string_view, C strings and char arrays, and a single char.
// Non-texts: numbers (plain decimal, independent of the locale), bool (true/false) and
// base::Error (its description).
template <class T>
Operand toOperand(const T& value) {
    if constexpr (std::is_same_v<T, base::Error>) {
        return {value.text, false};
    } else if constexpr (std::is_same_v<T, bool>) {
        return {value ? "true" : "false", false};
    } else if constexpr (std::is_same_v<T, char>) {
        return {std::string(1, value), true};
    } else if constexpr (std::is_arithmetic_v<T>) {
        return {numberText(value), false};
    } else if constexpr (std::is_pointer_v<std::decay_t<T>> &&
                         std::is_convertible_v<const T&, std::string_view>) {
        const char* text = value;
        return {text == nullptr ? std::string() : std::string(text), true};
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return {std::string(std::string_view(value)), true};
    } else {
        static_assert(unsupportedOperand<T>,
                      "log operands are texts, numbers, bool or base::Error");
    }
}

std::string joinOperands(std::span<const Operand> operands);
std::string formatOperands(std::string_view format, std::span<const Operand> arguments);

}  // namespace detail

// The operands' texts joined without separators; a blank goes between two neighbouring operands
// only when neither of them is a text. message("a", 1, 2, "b") gives "a1 2b".
template <class... Operands>
std::string message(const Operands&... operands) {
    const std::array<detail::Operand, sizeof...(Operands)> list{detail::toOperand(operands)...};
    return detail::joinOperands(list);
}

// `format` with each `%v` replaced by the next argument's text and each `%%` by one `%`.
// A `%v` without an argument left becomes "%!v(MISSING)", as in Go; arguments left over are
// ignored; any other `%` sequence is copied as written.
template <class... Arguments>
std::string messagef(std::string_view format, const Arguments&... arguments) {
    const std::array<detail::Operand, sizeof...(Arguments)> list{detail::toOperand(arguments)...};
    return detail::formatOperands(format, list);
}

}  // namespace console
