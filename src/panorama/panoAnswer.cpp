/*
 * Turns the decoded answer envelope and decoding failures into one-line log texts. Control
 * characters are escaped in every text taken from an answer, so nothing Panorama sends can break
 * the log line.
 */
#include "panorama/panoAnswer.hpp"

#include "base/printable.hpp"

std::string AnswerEnvelope::panoramaMessage() const {
    // result/msg wins over msg/line when both are set. With neither set, the text is "no message"
    // without quotes.
    const std::string& message = resultMsg.empty() ? msgLine : resultMsg;
    std::string text = message.empty() ? "no message" : '"' + base::escapeControls(message) + '"';
    if (!code.empty()) text += " (code " + base::escapeControls(code) + ")";
    return text;
}

std::string decodingFailure(const std::string& decoderText, long httpStatus) {
    if (httpStatus == 200) return decoderText;
    return decoderText + " (HTTP status " + std::to_string(httpStatus) + ")";
}

std::string rejectedEntry(std::string_view serial, std::string_view consequence,
                          const std::string& decoderText) {
    return "device \"" + base::escapeControls(serial) + "\" " + std::string(consequence) + ": " +
           decoderText;
}
