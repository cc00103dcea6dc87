// Short quotations of document content for error texts.
#pragma once

#include <string>
#include <string_view>

namespace xml::detail {

// `text` cut after a few dozen bytes (on a character boundary), marked with "..." if cut.
std::string excerpt(std::string_view text);

// excerpt(text) in double quotes, its control bytes escaped (base/printable.hpp).
std::string quoteExcerpt(std::string_view text);

}  // namespace xml::detail
