#include "xml/decoder.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "base/ascii.hpp"
#include "xml/excerpt.hpp"

namespace xml::detail {

namespace {

// expat takes lengths as int.
constexpr std::size_t kMaxParseBytes = INT_MAX / 2;

// Elements match by the part of their name after the last ':', so a prefix works whether or
// not it is declared (the parser does no namespace processing).
std::string_view localName(const char* name) {
    const char* local = name;
    const char* end = name;
    for (; *end != '\0'; ++end) {
        if (*end == ':') local = end + 1;
    }
    return {local, static_cast<std::size_t>(end - local)};
}

// The declared child of `node` named `name`. Most elements of an answer are undeclared and
// are looked up among all declared siblings, so the first letter is compared before the rest.
const Node* findChild(const Node& node, std::string_view name) {
    for (const Node& child : node.children) {
        const std::string& candidate = child.name;
        if (candidate.size() != name.size()) continue;
        if (name.empty() ||
            (candidate.front() == name.front() &&
             std::memcmp(candidate.data() + 1, name.data() + 1, name.size() - 1) == 0)) {
            return &child;
        }
    }
    return nullptr;
}

}  // namespace

struct Decoding::Parser {
    XML_Parser handle;
    explicit Parser(XML_Parser parser) : handle(parser) {}
    ~Parser() { XML_ParserFree(handle); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// expat's callbacks, forwarding to the decoding that owns the parser. No exception may
// unwind through expat's C frames: one thrown while handling (out of memory in a field or
// a list) fails the decoding instead.
struct Handlers {
    static Decoding& of(void* userData) { return *static_cast<Decoding*>(userData); }

    template <class Work>
    static void guarded(Decoding& decoding, Work work) noexcept {
        try {
            work();
        } catch (const std::bad_alloc&) {
            decoding.failAfterException("out of memory");
        } catch (...) {
            decoding.failAfterException("decoding fault");
        }
    }

    static void XMLCALL start(void* userData, const XML_Char* name, const XML_Char** attributes) {
        Decoding& decoding = of(userData);
        guarded(decoding, [&] { decoding.startElement(name, attributes); });
    }

    static void XMLCALL end(void* userData, const XML_Char* name) {
        Decoding& decoding = of(userData);
        guarded(decoding, [&] { decoding.endElement(name); });
    }

    static void XMLCALL text(void* userData, const XML_Char* data, int length) {
        Decoding& decoding = of(userData);
        guarded(decoding, [&] {
            if (decoding.state_ == Decoding::State::reading) decoding.appendText(data, length);
        });
    }

    static void XMLCALL declaration(void* userData, const XML_Char* version,
                                    const XML_Char* encoding, int /*standalone*/) {
        Decoding& decoding = of(userData);
        if (decoding.state_ != Decoding::State::reading) return;
        guarded(decoding, [&] {
            if (version && std::strcmp(version, "1.0") != 0) {
                decoding.fail("unsupported XML version " + quoteExcerpt(version));
            } else if (encoding && !base::equalsIgnoringAsciiCase(encoding, "utf-8")) {
                decoding.fail("unsupported XML encoding " + quoteExcerpt(encoding));
            }
        });
    }

    // Refusing every entity declaration keeps entity expansion (and its bombs) out entirely.
    static void XMLCALL entityDeclaration(void* userData, const XML_Char* /*name*/,
                                          int /*isParameterEntity*/, const XML_Char* /*value*/,
                                          int /*valueLength*/, const XML_Char* /*base*/,
                                          const XML_Char* /*systemId*/,
                                          const XML_Char* /*publicId*/,
                                          const XML_Char* /*notationName*/) {
        Decoding& decoding = of(userData);
        if (decoding.state_ != Decoding::State::reading) return;
        guarded(decoding, [&] {
            decoding.fail("entity declaration" + decoding.onLine() + " is not accepted");
        });
    }

    // expat skips, rather than refuses, a reference to an unknown entity when the document
    // names an external DTD; refuse it here.
    static void XMLCALL skippedEntity(void* userData, const XML_Char* name,
                                      int /*isParameterEntity*/) {
        Decoding& decoding = of(userData);
        if (decoding.state_ != Decoding::State::reading) return;
        guarded(decoding, [&] {
            decoding.fail("undefined entity " + quoteExcerpt(name) + decoding.onLine());
        });
    }
};

Decoding::Decoding(const Node& root, void* record)
    : root_(root), record_(record), parser_(std::make_unique<Parser>(XML_ParserCreate("UTF-8"))) {
    XML_Parser parser = parser_->handle;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Handlers::start, &Handlers::end);
    XML_SetXmlDeclHandler(parser, &Handlers::declaration);
    XML_SetEntityDeclHandler(parser, &Handlers::entityDeclaration);
    XML_SetSkippedEntityHandler(parser, &Handlers::skippedEntity);
}

Decoding::~Decoding() = default;

// expat guesses the encoding from the first two bytes it is given in one call, even when
// created for UTF-8: a NUL or a UTF-16 byte-order mark there switches it to UTF-16. Those
// bytes therefore go to expat together, and a start that is not UTF-8 is refused.
constexpr std::size_t kHeadBytes = 2;

void Decoding::feed(std::string_view chunk) {
    if (!started_ && state_ == State::reading) {
        const std::size_t take = std::min(chunk.size(), kHeadBytes - head_.size());
        head_.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (head_.size() < kHeadBytes) return;
        startReading();
    }
    while (state_ == State::reading && !chunk.empty()) {
        std::size_t size = std::min(chunk.size(), kMaxParseBytes);
        parse(chunk.substr(0, size), false);
        chunk.remove_prefix(size);
    }
}

base::Result<void> Decoding::finish() {
    // A parser that accepts the end of input has seen the root element end, which completes
    // the decoding; anything else leaves an error.
    if (!started_ && state_ == State::reading) startReading();
    if (state_ == State::reading) parse({}, true);
    if (state_ == State::failed) return base::Error{error_};
    return {};
}

void Decoding::startReading() {
    started_ = true;
    if (head_.find('\0') != std::string::npos || head_ == "\xFE\xFF" || head_ == "\xFF\xFE") {
        abandon("unsupported XML encoding: the answer is not UTF-8");
        return;
    }
    parse(head_, false);
}

void Decoding::parse(std::string_view bytes, bool final) {
    XML_Parser parser = parser_->handle;
    if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), final) ==
            XML_STATUS_ERROR &&
        state_ == State::reading) {
        abandon("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
                ": " + XML_ErrorString(XML_GetErrorCode(parser)));
    }
}

void Decoding::startElement(const char* name, const char** attributes) {
    if (state_ != State::reading) return;
    if (open_.size() + skipDepth_ >= kMaxDepth) {
        return fail("elements nested deeper than " + std::to_string(kMaxDepth) + onLine());
    }
    if (skipDepth_ > 0) {
        ++skipDepth_;
        return;
    }
    if (open_.empty()) {
        if (localName(name) != root_.name) {
            return fail("expected element type <" + root_.name + "> but have <" + excerpt(name) +
                        ">");
        }
        return enter(root_, record_, attributes);
    }
    const OpenElement& parent = open_.back();
    const Node* node = findChild(*parent.node, localName(name));
    if (!node) {
        skipDepth_ = 1;
        return collectText(false);
    }
    void* record = node->list ? node->list->openItem(parent.record) : parent.record;
    enter(*node, record, attributes);
}

void Decoding::enter(const Node& node, void* record, const char** attributes) {
    open_.push_back({&node, record, {}});
    if (!node.attributes.empty()) {
        // Attributes that a DTD supplies by default come after the specified ones; the
        // document's own attributes alone count.
        int specified = XML_GetSpecifiedAttributeCount(parser_->handle);
        for (int i = 0; i < specified; i += 2) {
            std::string_view attributeName = localName(attributes[i]);
            for (const AttributeRule& rule : node.attributes) {
                if (rule.name != attributeName) continue;
                const std::string_view value = attributes[i + 1];
                auto stored =
                    value.size() > kMaxTextBytes ? tooLong() : rule.target->store(record, value);
                if (!stored) {
                    std::string text = stored.error().text + " in attribute " + rule.name +
                                       " of <" + node.name + ">" + onLine();
                    if (!rejectInItem(text)) return fail(std::move(text));
                }
            }
        }
    }
    if (node.field) {
        text_.clear();
        textTooLong_ = false;
    }
    collectText(node.field != nullptr);
}

void Decoding::endElement(const char* /*name*/) {
    if (state_ != State::reading) return;
    if (skipDepth_ > 0) {
        if (--skipDepth_ == 0) collectText(open_.back().node->field != nullptr);
        return;
    }
    const OpenElement& element = open_.back();
    if (element.node->field) {
        auto stored = textTooLong_ ? tooLong() : element.node->field->store(element.record, text_);
        if (!stored) {
            std::string text = stored.error().text + " in <" + element.node->name + ">" + onLine();
            if (!rejectInItem(text)) return fail(std::move(text));
        }
        collectText(false);
    }
    const Node& ended = *open_.back().node;
    const std::string rejection = std::move(open_.back().rejection);
    open_.pop_back();
    if (ended.list) {
        if (rejection.empty()) {
            ended.list->closeItem(open_.back().record);
        } else {
            ended.list->rejectItem(open_.back().record, rejection);
        }
    }
    if (open_.empty()) {
        // The root element has ended: nothing after it is read.
        state_ = State::complete;
        XML_StopParser(parser_->handle, XML_FALSE);
    }
}

void Decoding::appendText(const char* data, int length) {
    if (textTooLong_) return;
    if (text_.size() + static_cast<std::size_t>(length) > kMaxTextBytes) {
        textTooLong_ = true;
        text_.clear();
        text_.shrink_to_fit();
        return;
    }
    text_.append(data, static_cast<std::size_t>(length));
}

base::Result<void> Decoding::tooLong() {
    return base::Error{"text longer than " + std::to_string(kMaxTextBytes) + " bytes"};
}

void Decoding::collectText(bool on) {
    XML_SetCharacterDataHandler(parser_->handle, on ? &Handlers::text : nullptr);
}

// A value failed: when the nearest enclosing item belongs to a list that rejects items, the
// item takes the failure (the first one counts) and true is returned; `text` is then consumed.
bool Decoding::rejectInItem(std::string& text) {
    for (auto element = open_.rbegin(); element != open_.rend(); ++element) {
        const ListTarget* list = element->node->list.get();
        if (!list) continue;
        if (!list->rejectsItems()) return false;
        if (element->rejection.empty()) element->rejection = std::move(text);
        return true;
    }
    return false;
}

void Decoding::fail(std::string text) {
    abandon(std::move(text));
    XML_StopParser(parser_->handle, XML_FALSE);
}

void Decoding::failAfterException(const char* reason) noexcept {
    // Memory may be what failed: the reasons are short enough to need no allocation.
    abandon(std::string(reason));
    XML_StopParser(parser_->handle, XML_FALSE);
}

void Decoding::abandon(std::string text) {
    state_ = State::failed;
    error_ = std::move(text);
    // Items still open are incomplete; the record keeps only whole items.
    for (std::size_t i = open_.size(); i-- > 1;) {
        if (open_[i].node->list) open_[i].node->list->dropItem(open_[i - 1].record);
    }
    open_.clear();
    collectText(false);
}

std::string Decoding::onLine() const {
    return " on line " + std::to_string(XML_GetCurrentLineNumber(parser_->handle));
}

}  // namespace xml::detail
