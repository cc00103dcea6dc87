#include "xml/excerpt.hpp"

#include <cstddef>

#include "base/printable.hpp"

namespace xml::detail {

namespace {
// Long enough for any reasonable number or name, short enough to keep a log line readable.
constexpr std::size_t kMaxExcerptBytes = 40;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::string excerpt(std::string_view text) {
    if (text.size() <= kMaxExcerptBytes) return std::string(text);
    std::size_t cut = kMaxExcerptBytes;
    while (cut > 0 && isContinuationByte(text[cut])) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

std::string quoteExcerpt(std::string_view text) {
    // Quoted document content goes into log records, which a line feed would split.
    return '"' + base::escapeControls(excerpt(text)) + '"';
}

}  // namespace xml::detail
