// Number fields of decoded documents: how an element's text becomes a signed 64-bit integer or a
// 64-bit float.
//
// An empty text is 0. Any other text is trimmed of surrounding Unicode white space (tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) and must then be a plain decimal number in
// the C locale, with nothing else around it:
//   integer: an optional sign and one or more digits;
//   float:   an optional sign, digits with an optional decimal point (at least one digit on
//            either side of it), and an optional exponent ('e' or 'E', optional sign, digits).
// Hexadecimal forms, "inf", "infinity", "nan" and digit separators are refused, so a value
// that is not a finite decimal number never enters a record. A text of white space only fails.
// An integer outside the 64-bit range fails; a float whose magnitude is too large for a double
// fails, one too small for it reads as (signed) zero.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace xml {

base::Result<std::int64_t> decodeInteger(std::string_view text);
base::Result<double> decodeNumber(std::string_view text);

}  // namespace xml
