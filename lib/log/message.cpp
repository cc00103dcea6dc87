/*
 * Builds message texts from operands already turned to text: joining them, or filling a format's
 * markers with arguments in order.
 */
#include "log/message.hpp"

namespace console::detail {

std::string joinOperands(std::span<const Operand> operands) {
    std::string joined;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        // For 1, "a", 2 no blank goes in, because each neighbouring pair holds a text.
        if (i > 0 && !operands[i - 1].isText && !operands[i].isText) {
            joined += ' ';
        }
        joined += operands[i].text;
    }
    return joined;
}

std::string formatOperands(std::string_view format, std::span<const Operand> arguments) {
    std::string formatted;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A final '%' has nothing after it and is copied as written.
        const bool marker = format[i] == '%' && i + 1 < format.size();
        if (marker && format[i + 1] == 'v') {
            formatted += next < arguments.size() ? arguments[next++].text : "%!v(MISSING)";
            ++i;
        } else if (marker && format[i + 1] == '%') {
            formatted += '%';
            ++i;
        } else {
            formatted += format[i];
        }
    }
    return formatted;
}

}  // namespace console::detail
