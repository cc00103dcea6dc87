// Streaming decoding of an XML document into a record described by an xml::Schema.
//
//   Answer answer;
//   xml::Decoder decoder(schema, answer);
//   for (std::string_view chunk : body) decoder.feed(chunk);   // any chunk boundaries
//   base::Result<void> outcome = decoder.finish();
//
// The document must be well-formed XML 1.0 in UTF-8 (a declaration naming another version or
// encoding fails), its root element must carry the schema's root name, and it may declare no
// entities: only the five predefined entities and character references are resolved. Reading
// stops at the end of the root element; whatever follows is not read. A failure stops the
// reading too and is kept: later feeds are ignored and finish() returns it. The record keeps
// what was decoded before the failure, except the list items that were still open, which are
// dropped. Inside the items of a list that rejects items (Fields::each with a rejection
// callback), a value that fails to decode rejects only its item and reading goes on. The outcome
// does not depend on how the document is cut into chunks.
//
// A field's text or an attribute longer than kMaxTextBytes fails that value, as a number that
// does not decode does; its text is never kept.
//
// Elements may nest at most kMaxDepth deep, the root counting as one: far above any real
// answer (Panorama's nest under ten), and a deeper document fails like a syntax error
// instead of making the parser's stacks grow with it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "xml/schema.hpp"

namespace xml {

// The deepest nesting of elements a document may have.
inline constexpr std::size_t kMaxDepth = 256;

// The longest text a field or an attribute may hold, in bytes. Every value the records keep
// (names, versions, numbers) is far shorter; a longer one fails like a value that does not
// decode, without being held at any point.
inline constexpr std::size_t kMaxTextBytes = 4096;

namespace detail {

// The untyped decoding machinery behind Decoder<T>.
class Decoding {
  public:
    Decoding(const Node& root, void* record);
    ~Decoding();
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    void feed(std::string_view chunk);
    base::Result<void> finish();

  private:
    struct Parser;
    struct OpenElement {
        const Node* node;
        void* record;
        std::string rejection;  // of an item: the first value that failed in it
    };
    enum class State { reading, complete, failed };

    void parse(std::string_view bytes, bool final);
    void startReading();
    void startElement(const char* name, const char** attributes);
    void endElement(const char* name);
    void enter(const Node& node, void* record, const char** attributes);
    void collectText(bool on);
    void appendText(const char* data, int length);
    static base::Result<void> tooLong();
    bool rejectInItem(std::string& text);
    void fail(std::string text);
    void failAfterException(const char* reason) noexcept;
    void abandon(std::string text);
    std::string onLine() const;

    const Node& root_;
    void* record_;
    std::unique_ptr<Parser> parser_;
    std::string head_;  // the first bytes, held back until expat can see two at once
    bool started_ = false;
    std::vector<OpenElement> open_;
    std::size_t skipDepth_ = 0;
    std::string text_;
    bool textTooLong_ = false;  // the field's text passed kMaxTextBytes and is no longer kept
    State state_ = State::reading;
    std::string error_;

    friend struct Handlers;
};

}  // namespace detail

template <class T>
class Decoder {
  public:
    // Fills `record`; both `schema` and `record` must outlive the decoder.
    Decoder(const Schema<T>& schema, T& record) : decoding_(schema.root(), &record) {}

    void feed(std::string_view chunk) { decoding_.feed(chunk); }
    base::Result<void> finish() { return decoding_.finish(); }

  private:
    detail::Decoding decoding_;
};

// Decodes a whole document held in memory.
template <class T>
base::Result<void> decode(const Schema<T>& schema, std::string_view document, T& record) {
    Decoder<T> decoder(schema, record);
    decoder.feed(document);
    return decoder.finish();
}

}  // namespace xml
