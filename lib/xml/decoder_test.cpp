/*
 * Tests the streaming XML decoder. A Schema names the root element and, through xml::Fields, maps
 * attributes and element paths below the root to record members: `attribute`, `field`, `list` for
 * repeated items kept in a vector, and `each` for items handed to a callback as they end. A
 * Decoder writes into the record passed to its constructor. It takes any number of `feed` calls
 * and then `finish`, which returns success or an error carrying `text`. decodeInChunks runs that
 * sequence with chosen piece sizes, so each rule can also be checked against arbitrary splits of
 * the input.
 */
#include "xml/decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The smallest document that shows the decoding rules: one text element inside the
// envelope every answer shares. (The exporter's own answers are tested where they live.)
struct KeyAnswer {
    // Filled from the root's own `status` attribute, while `key` comes from the text of <key>
    // under <result>.
    std::string status;
    std::string key;
};

// The function-local static builds the schema once per test binary. Paths are relative to the root
// named by the first argument, so {"result", "key"} matches only <response><result><key>.
const xml::Schema<KeyAnswer>& keySchema() {
    static const xml::Schema<KeyAnswer> schema("response",
                                               xml::Fields<KeyAnswer>()
                                                   .attribute("status", &KeyAnswer::status)
                                                   .field({"result", "key"}, &KeyAnswer::key));
    return schema;
}

// A slice of the inventory answer, with a field after the list to show where reading stops.
struct Device {
    std::string serial;
    std::string hostname;
    // An empty <slot-count/> leaves this at 0, as the second inventory entry shows, because empty
    // text decodes as zero.
    std::int64_t slotCount = 0;
    std::string haState;
    // A three-level path inside the item: only <ha><peer><serial> under the entry matches, not the
    // entry's own <serial>.
    std::string haPeer;
    bool operator==(const Device&) const = default;
};

struct Inventory {
    std::string status;
    std::vector<Device> devices;
    // Declared after the list so the failure tests can show that nothing past a failing item is
    // read: `total` stays empty there.
    std::string total;
    bool operator==(const Inventory&) const = default;
};

// Each <entry> under result/devices becomes one Device, and the item's field paths are relative to
// that <entry>. A nested <vsys><entry> therefore does not match {"serial"} or {"hostname"}.
const xml::Schema<Inventory>& inventorySchema() {
    static const xml::Schema<Inventory> schema(
        "response", xml::Fields<Inventory>()
                        .attribute("status", &Inventory::status)
                        .list({"result", "devices", "entry"}, &Inventory::devices,
                              xml::Fields<Device>()
                                  .field({"serial"}, &Device::serial)
                                  .field({"hostname"}, &Device::hostname)
                                  .field({"slot-count"}, &Device::slotCount)
                                  .field({"ha", "state"}, &Device::haState)
                                  .field({"ha", "peer", "serial"}, &Device::haPeer))
                        .field({"result", "total"}, &Inventory::total));
    return schema;
}

// A slice of the health answer.
struct Figures {
    std::string deviceId;
    // Decoded through decodeNumber: an empty element gives 0, while surrounding white space is
    // trimmed before parsing.
    double cps = 0;
    double dpCpu = 0;
    bool operator==(const Figures&) const = default;
};

struct HealthAnswer {
    std::vector<Figures> entries;
};

const xml::Schema<HealthAnswer>& healthSchema() {
    static const xml::Schema<HealthAnswer> schema(
        "response", xml::Fields<HealthAnswer>().list({"result", "entry"}, &HealthAnswer::entries,
                                                     xml::Fields<Figures>()
                                                         .field({"device-id"}, &Figures::deviceId)
                                                         .field({"cps"}, &Figures::cps)
                                                         .field({"dp-cpu"}, &Figures::dpCpu)));
    return schema;
}

// The record is kept even when decoding fails, so tests can check which items survived the
// failure.
template <class T>
struct Outcome {
    T record;
    std::optional<std::string> error;
};

// Feeds `document` in pieces of `chunkSize` bytes (all at once when 0).
template <class T>
Outcome<T> decodeInChunks(const xml::Schema<T>& schema, std::string_view document,
                          std::size_t chunkSize = 0) {
    Outcome<T> outcome;
    // The decoder writes through a reference into outcome.record, and it is destroyed before
    // outcome is returned.
    xml::Decoder<T> decoder(schema, outcome.record);
    // With the size one past the document, the first substr takes everything. An empty document
    // never enters the loop, so finish alone reports "no element found".
    if (chunkSize == 0) chunkSize = document.size() + 1;
    for (std::size_t at = 0; at < document.size(); at += chunkSize) {
        // substr clips the last piece: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1 bytes.
        decoder.feed(document.substr(at, chunkSize));
    }
    auto finished = decoder.finish();
    // Only the text of the error is kept; success leaves `error` empty.
    if (!finished) outcome.error = finished.error().text;
    return outcome;
}

// The content is inserted unescaped, so cases can inject markup such as "first</key><key>second"
// into the key element.
std::string keyDocument(std::string_view keyElementContent) {
    return "<response status=\"success\"><result><key>" + std::string(keyElementContent) +
           "</key></result></response>";
}

struct KeyCase {
    std::string name;
    std::string document;
    std::string wantKey;
    std::string wantError;  // empty: the decoding must succeed
};

TEST(Decoder, FollowsTheDecodingRules) {
    // Among the rules fixed here: only version 1.0 and UTF-8 in any letter case are accepted, and
    // namespace prefixes are ignored when matching names. Entity declarations in a DTD fail with
    // their line, but a DTD without declarations is fine. Text is kept untrimmed with line ends
    // normalised. The last occurrence of a field wins, and only the element's own text is
    // collected, including CDATA. Whatever follows the end of the root, even malformed bytes or a
    // second root, is never read.
    const KeyCase cases[] = {
        {"plain key", keyDocument("k1"), "k1", ""},
        {"empty body", "", "", "XML syntax error on line 1: no element found"},
        {"syntax error with its line", "<response>\n<result>\n<key>k</result>\n</response>", "",
         "XML syntax error on line 3: mismatched tag"},
        {"truncated document", "<response><result><key>k", "",
         "XML syntax error on line 1: no element found"},
        {"text before the root", "hello<response/>", "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"]]> in text", keyDocument("a]]>b"), "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"version 1.1", "<?xml version=\"1.1\"?>" + keyDocument("k"), "",
         "unsupported XML version \"1.1\""},
        {"version 1.0", "<?xml version=\"1.0\"?>" + keyDocument("k"), "k", ""},
        {"encoding ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + keyDocument("k"), "",
         "unsupported XML encoding \"ISO-8859-1\""},
        {"encoding UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + keyDocument("k"), "",
         "unsupported XML encoding \"UTF-16\""},
        {"encoding utf-8 in any case", "<?xml version='1.0' encoding='Utf-8'?>" + keyDocument("k"),
         "k", ""},
        {"another root element", "<html><body><result><key>k</key></result></body></html>", "",
         "expected element type <response> but have <html>"},
        {"undeclared namespace prefixes",
         "<pan:response><pan:result><x:key>k</x:key></pan:result>"
         "</pan:response>",
         "k", ""},
        {"invalid UTF-8", keyDocument("\xC3\x28"), "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"UTF-8 overlong form", keyDocument("\xC0\xAF"), "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"UTF-8 surrogate", keyDocument("\xED\xA0\x80"), "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"forbidden control character", keyDocument("a\x01"), "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"forbidden character U+FFFE", keyDocument("\xEF\xBF\xBE"), "",
         "XML syntax error on line 1: not well-formed (invalid token)"},
        {"reference to a forbidden character", keyDocument("&#1;"), "",
         "XML syntax error on line 1: reference to invalid character number"},
        {"multibyte text", keyDocument("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\x91"),
         "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\x91", ""},
        {"line ends normalised", keyDocument("a\r\nb\rc\r\n"), "a\nb\nc\n", ""},
        {"predefined entities and character references",
         keyDocument("&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#xE9;"), "<&>\"'AB\xC3\xA9", ""},
        {"undefined entity", keyDocument("&nbsp;"), "",
         "XML syntax error on line 1: undefined entity"},
        {"entity declared in a DTD",
         "<!DOCTYPE response [\n<!ENTITY k \"v\">\n]>\n" + keyDocument("&k;"), "",
         "entity declaration on line 2 is not accepted"},
        {"parameter entity declared in a DTD",
         "<!DOCTYPE response [<!ENTITY % p \"v\">]>" + keyDocument("k"), "",
         "entity declaration on line 1 is not accepted"},
        {"unknown entity under an external DTD",
         "<!DOCTYPE response SYSTEM \"answer.dtd\">" + keyDocument("&k;"), "",
         "undefined entity \"k\" on line 1"},
        {"DTD without declarations", "<!DOCTYPE response>" + keyDocument("k"), "k", ""},
        {"text kept untrimmed", keyDocument(" \tk \n"), " \tk \n", ""},
        {"missing element", "<response><result/></response>", "", ""},
        {"element outside its path",
         "<response><key>a</key><result><other><key>b</key></other></result></response>", "", ""},
        {"last occurrence counts", keyDocument("first</key><key>second"), "second", ""},
        {"empty last occurrence counts", keyDocument("first</key><key>"), "", ""},
        {"own text only, child elements skipped", keyDocument("a<b>x</b>c"), "ac", ""},
        {"CDATA section", keyDocument("<![CDATA[<a&b>]]>"), "<a&b>", ""},
        {"comments and processing instructions",
         "<?xml version=\"1.0\"?><!-- c --><?pi x?>" + keyDocument("k<!-- c -->2<?pi?>"), "k2", ""},
        {"content after the root is not read", keyDocument("k") + "<junk><<<&", "k", ""},
        {"second root is not read", keyDocument("k") + keyDocument("other"), "k", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is fed whole; splitting is covered by OutcomeDoesNotDependOnChunking.
        auto outcome = decodeInChunks(keySchema(), c.document);
        EXPECT_EQ(outcome.record.key, c.wantKey);
        // value_or("") maps success to an empty string, so a single comparison checks both success
        // and the exact error text.
        EXPECT_EQ(outcome.error.value_or(""), c.wantError);
    }
}

TEST(Decoder, RefusesUtf16WhateverTheChunking) {
    std::string utf16le;
    // Each ASCII byte followed by a zero byte gives the same document in UTF-16 little-endian.
    for (char c : keyDocument("k")) utf16le += std::string{c, '\0'};
    // The three inputs are the bare UTF-16 bytes, the same bytes behind a byte-order mark, and a
    // two-byte input that starts with a zero byte.
    const std::string cases[] = {utf16le, "\xFF\xFE" + utf16le, std::string("\0<", 2)};
    for (const std::string& document : cases) {
        // Pieces of 1 and 3 bytes hand over the input before the encoding can be told apart, yet
        // the refusal and its text must not change.
        for (std::size_t chunk : {0u, 1u, 3u}) {
            SCOPED_TRACE(::testing::Message()
                         << document.size() << " bytes in chunks of " << chunk);
            auto outcome = decodeInChunks(keySchema(), document, chunk);
            EXPECT_EQ(outcome.error.value_or(""),
                      "unsupported XML encoding: the answer is not UTF-8");
            // The key stays empty: no element is read from a refused encoding.
            EXPECT_EQ(outcome.record.key, "");
        }
    }
}

TEST(Decoder, RejectsEntityExpansionBombs) {
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE response [\n"
        " <!ENTITY lol \"lol\">\n"
        " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
        " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
        " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
        "]>\n"
        "<response><result><key>&lol3;</key></result></response>\n";
    auto outcome = decodeInChunks(keySchema(), laughs);
    EXPECT_EQ(outcome.record.key, "");
    EXPECT_EQ(outcome.error.value_or(""), "entity declaration on line 3 is not accepted");
}

// `depth` elements nested in one another, the root included, with the key innermost when the
// depth allows it: declared elements first, then undeclared ones.
std::string nestedDocument(std::size_t depth) {
    // <response> and <result> already make two levels. The loop adds depth - 2 nested <x> elements
    // after </key>, so the deepest element sits at exactly `depth`. For example, depth 4 gives
    // <response><result><key>k</key><x><x></x></x></result></response>.
    std::string open = "<response><result><key>k</key>";
    std::string close = "</result></response>";
    for (std::size_t level = 2; level < depth; ++level) {
        open += "<x>";
        close.insert(0, "</x>");
    }
    return open + close;
}

TEST(Decoder, BoundsTheNestingDepth) {
    // Pieces of 7 bytes make the nesting arrive across many feeds, so the bound must hold between
    // calls too.
    for (std::size_t chunk : {0, 7}) {
        // A document exactly at kMaxDepth decodes and still yields its key.
        const auto deepest = decodeInChunks(keySchema(), nestedDocument(xml::kMaxDepth), chunk);
        EXPECT_FALSE(deepest.error) << *deepest.error;
        EXPECT_EQ(deepest.record.key, "k");

        const auto deeper = decodeInChunks(keySchema(), nestedDocument(xml::kMaxDepth + 1), chunk);
        EXPECT_EQ(deeper.error.value_or(""), "elements nested deeper than 256 on line 1");
        // 200000 levels fail with the same text and line as 257 levels: decoding stops at the
        // bound.
        const auto hostile = decodeInChunks(keySchema(), nestedDocument(200000), chunk);
        EXPECT_EQ(hostile.error.value_or(""), "elements nested deeper than 256 on line 1");
    }
}

TEST(Decoder, ReadsOnlySpecifiedAttributes) {
    // The undeclared `code` attribute is ignored without error.
    auto declared = decodeInChunks(keySchema(), "<response status=\"error\" code=\"403\"/>");
    EXPECT_EQ(declared.record.status, "error");

    // A default from the DTD is not the answer's own attribute.
    auto defaulted = decodeInChunks(
        keySchema(),
        "<!DOCTYPE response [<!ATTLIST response status CDATA \"success\">]><response/>");
    EXPECT_FALSE(defaulted.error);
    EXPECT_EQ(defaulted.record.status, "");
}

// The first entry keeps " fw-a " untrimmed. It also shows that neither <ha-cluster><state> nor the
// serial inside <vsys><entry> matches a declared path, and that the unknown subtree is skipped.
// The second entry has an empty <slot-count/> and lacks the other fields, which keep their
// defaults. The `name` attributes are not declared and are ignored.
const std::string kInventory = R"(<?xml version="1.0" encoding="UTF-8"?>
<response status="success"><result>
  <devices>
    <entry name="001">
      <serial>001</serial>
      <hostname> fw-a </hostname>
      <slot-count>4</slot-count>
      <ha><state>active</state><peer><serial>002</serial></peer></ha>
      <ha-cluster><state>cluster-active</state></ha-cluster>
      <vsys><entry name="vsys1"><serial>vsys-serial</serial><hostname>inner</hostname></entry></vsys>
      <unknown a="1"><deep><deeper>text</deeper></deep></unknown>
    </entry>
    <entry>
      <serial>002</serial>
      <slot-count/>
    </entry>
  </devices>
  <total>2</total>
</result></response>
)";

TEST(Decoder, DecodesListsWithNestedPathsAndSkipsTheRest) {
    auto outcome = decodeInChunks(inventorySchema(), kInventory);
    EXPECT_FALSE(outcome.error) << *outcome.error;
    const Inventory want{
        "success", {{"001", " fw-a ", 4, "active", "002"}, {"002", "", 0, "", ""}}, "2"};
    EXPECT_EQ(outcome.record, want);
}

TEST(Decoder, EmptyListWhenNoEntries) {
    // Without any <result> the list stays empty, the root attribute is still read, and the
    // undeclared <msg> is skipped.
    auto outcome = decodeInChunks(inventorySchema(),
                                  "<response status=\"error\"><msg>denied</msg></response>");
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.record.devices.empty());
    EXPECT_EQ(outcome.record.status, "error");
}

std::string entry(std::string_view serial, std::string_view slotCount) {
    return "<entry><serial>" + std::string(serial) + "</serial>\n<slot-count>" +
           std::string(slotCount) + "</slot-count></entry>\n";
}

TEST(Decoder, FailureInAnItemKeepsTheItemsBeforeAndReadsNothingLater) {
    const std::string document = "<response status=\"success\"><result><devices>\n" +
                                 entry("1", "1") + entry("2", "2") + entry("3", "3") +
                                 entry("4", "4") + entry("5", "4.5") + entry("6", "6") +
                                 "</devices><total>6</total></result></response>";
    auto outcome = decodeInChunks(inventorySchema(), document);
    EXPECT_EQ(outcome.error.value_or(""),
              "cannot parse \"4.5\" as an integer in <slot-count> on line 11");
    // Entries 1 to 4 were complete before the failure and stay in the list. Entry 5 is dropped,
    // and neither entry 6 nor <total> is read.
    ASSERT_EQ(outcome.record.devices.size(), 4u);
    EXPECT_EQ(outcome.record.devices.back().serial, "4");
    EXPECT_EQ(outcome.record.status, "success");
    EXPECT_EQ(outcome.record.total, "");
}

TEST(Decoder, TruncatedDocumentDropsTheOpenItem) {
    const std::string document = "<response><result><devices>" + entry("1", "1") + entry("2", "2") +
                                 "<entry><serial>3</serial>";
    auto outcome = decodeInChunks(inventorySchema(), document);
    EXPECT_EQ(outcome.error.value_or(""), "XML syntax error on line 5: no element found");
    // The unfinished third entry is not appended.
    ASSERT_EQ(outcome.record.devices.size(), 2u);
    EXPECT_EQ(outcome.record.devices.back().serial, "2");
}

// The same slice, each device handed on as its element ends instead of kept in a list.
struct HandedOn {
    // Scratch item filled for each <entry>. `received` collects the copies made by the callback.
    Device device;
    std::vector<Device> received;
};

const xml::Schema<HandedOn>& handedOnSchema() {
    static const xml::Schema<HandedOn> schema(
        "response", xml::Fields<HandedOn>().each(
                        {"result", "devices", "entry"}, &HandedOn::device,
                        xml::Fields<Device>()
                            .field({"serial"}, &Device::serial)
                            .field({"slot-count"}, &Device::slotCount)
                            .field({"ha", "state"}, &Device::haState),
                        [](HandedOn& record) { record.received.push_back(record.device); }));
    return schema;
}

// A receiver that runs out of memory at the second device: the exception must not unwind
// through expat, and it fails the decoding with what was handed on before it.
TEST(Decoder, AnExceptionWhileHandlingFailsTheDecoding) {
    // Built locally, not through handedOnSchema, so that this receiver throws.
    static const xml::Schema<HandedOn> schema(
        "response",
        xml::Fields<HandedOn>().each({"result", "devices", "entry"}, &HandedOn::device,
                                     xml::Fields<Device>().field({"serial"}, &Device::serial),
                                     [](HandedOn& record) {
                                         // The first call finds `received` empty and stores device
                                         // 1. The second call throws, so device 3 is never handed
                                         // on.
                                         if (!record.received.empty()) throw std::bad_alloc();
                                         record.received.push_back(record.device);
                                     }));
    const std::string document =
        "<response><result><devices><entry><serial>1</serial></entry>"
        "<entry><serial>2</serial></entry><entry><serial>3</serial>"
        "</entry></devices></result></response>";
    // Pieces of one byte make the throw happen deep inside a feed call; the outcome must be the
    // same as when the document is fed whole.
    for (std::size_t chunkSize : {0u, 1u}) {
        auto outcome = decodeInChunks(schema, document, chunkSize);
        EXPECT_EQ(outcome.error.value_or(""), "out of memory");
        ASSERT_EQ(outcome.record.received.size(), 1u);
        EXPECT_EQ(outcome.record.received[0].serial, "1");
    }
}

TEST(Decoder, EachHandsOnWholeItemsInOrderEachFromAFreshStart) {
    const std::string head = "<response><result><devices>";
    // This entry has neither serial nor slot-count. Its expected device with an empty serial and 0
    // slots shows that each item starts from default values, not from the previous item.
    const std::string haEntry = "<entry><ha><state>active</state></ha></entry>\n";
    struct Case {
        std::string document;
        std::vector<Device> want;
        std::string wantError;
    } cases[] = {
        {head + entry("1", "1") + haEntry + entry("3", "3") + "</devices></result></response>",
         {{"1", "", 1, "", ""}, {"", "", 0, "active", ""}, {"3", "", 3, "", ""}},
         ""},
        {head + entry("1", "1") + entry("2", "x") + entry("3", "3"),
         {{"1", "", 1, "", ""}},
         "cannot parse \"x\" as an integer in <slot-count> on line 4"},
        {head + entry("1", "1") + "<entry><serial>2</serial>",
         {{"1", "", 1, "", ""}},
         "XML syntax error on line 3: no element found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        // Pieces of 5 bytes split tags and values at varying places across feeds.
        for (std::size_t chunkSize : {0u, 1u, 5u}) {
            auto outcome = decodeInChunks(handedOnSchema(), c.document, chunkSize);
            EXPECT_EQ(outcome.record.received, c.want);
            EXPECT_EQ(outcome.error.value_or(""), c.wantError);
        }
    }
}

// The slice once more, where a bad value rejects only its device.
struct Sorted {
    Device device;
    std::vector<Device> received;
    // Each rejection is recorded as "serial: error", built from the scratch device at the moment
    // of rejection.
    std::vector<std::string> rejected;  // serial, then the failure
};

const xml::Schema<Sorted>& sortedSchema() {
    static const xml::Schema<Sorted> schema(
        "response", xml::Fields<Sorted>().each(
                        {"result", "devices", "entry"}, &Sorted::device,
                        xml::Fields<Device>()
                            .attribute("slots", &Device::slotCount)
                            .field({"serial"}, &Device::serial)
                            .field({"slot-count"}, &Device::slotCount)
                            .field({"ha", "state"}, &Device::haState),
                        [](Sorted& record) { record.received.push_back(record.device); },
                        [](Sorted& record, const std::string& error) {
                            // The serial is available even when it follows the bad value in the
                            // item, as the first case shows, so the rejection is made when the
                            // item ends rather than at the failure.
                            record.rejected.push_back(record.device.serial + ": " + error);
                        }));
    return schema;
}

TEST(Decoder, BadValueRejectsOnlyItsItem) {
    const std::string head = "<response><result><devices>";
    const std::string tail = "</devices></result></response>";
    // The cases pin down when a rejection happens: only the first failure in an item is reported,
    // and a line feed in the quoted text is escaped. The text bound counts decoded bytes:
    // kMaxTextBytes - 1 letters plus two &amp; references decode to one byte over the bound. Text
    // over the bound is not quoted, and a document that is not well-formed still fails after the
    // earlier rejections.
    struct Case {
        std::string name;
        std::string document;
        std::vector<std::string> wantSerials;
        std::vector<std::string> wantRejected;
        std::string wantError;
    } cases[] = {
        {"the serial comes after the bad value, and the first failure counts",
         head + entry("1", "1") +
             "<entry><slot-count>unknown</slot-count><slot-count>x</slot-count>"
             "<serial>2</serial></entry>\n" +
             entry("3", "3") + tail,
         {"1", "3"},
         {"2: cannot parse \"unknown\" as an integer in <slot-count> on line 3"},
         ""},
        {"a line feed in the bad text is escaped",
         head + "<entry><serial>1</serial><slot-count>1\n2</slot-count></entry>" + tail,
         {},
         {"1: cannot parse \"1\\n2\" as an integer in <slot-count> on line 2"},
         ""},
        {"a bad attribute of the item",
         head +
             "<entry slots=\"many\"><serial>1</serial></entry><entry slots=\"2\">"
             "<serial>2</serial></entry>" +
             tail,
         {"2"},
         {"1: cannot parse \"many\" as an integer in attribute slots of <entry> on line 1"},
         ""},
        {"a text longer than the bound, never quoted, while one at the bound is kept",
         head + "<entry><serial>1</serial><ha><state>" + std::string(xml::kMaxTextBytes, 'a') +
             "</state></ha></entry><entry><serial>2</serial><ha><state>" +
             std::string(xml::kMaxTextBytes - 1, 'b') + "&amp;&amp;</state></ha></entry>" +
             entry("3", "3") + tail,
         {"1", "3"},
         {"2: text longer than 4096 bytes in <state> on line 1"},
         ""},
        {"an attribute longer than the bound",
         head + "<entry slots=\"" + std::string(xml::kMaxTextBytes + 1, '7') +
             "\"><serial>1</serial></entry>" + entry("2", "2") + tail,
         {"2"},
         {"1: text longer than 4096 bytes in attribute slots of <entry> on line 1"},
         ""},
        {"a document that is not well-formed still ends there",
         head + entry("1", "x") + entry("2", "2") + "<entry><serial>3</serial></devices>",
         {"2"},
         {"1: cannot parse \"x\" as an integer in <slot-count> on line 2"},
         "XML syntax error on line 5: mismatched tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t chunkSize : {0u, 1u, 5u}) {
            // Rejection and hand-on order must not depend on how the input is split.
            auto outcome = decodeInChunks(sortedSchema(), c.document, chunkSize);
            std::vector<std::string> serials;
            for (const Device& device : outcome.record.received) serials.push_back(device.serial);
            EXPECT_EQ(serials, c.wantSerials);
            EXPECT_EQ(outcome.record.rejected, c.wantRejected);
            EXPECT_EQ(outcome.error.value_or(""), c.wantError);
        }
    }
}

TEST(Decoder, NumberFieldsInContext) {
    // Surrounding spaces and line feeds are trimmed for numbers, while <device-id> text keeps its
    // spaces. An empty <dp-cpu/> is 0, the <cps> inside <deviating_fields> does not match the item
    // path, and "-1e2" decodes to -100.
    auto good = decodeInChunks(healthSchema(),
                               "<response><result>"
                               "<entry><device-id> 007 </device-id><cps>\n 12.5 \n</cps>"
                               "<dp-cpu/><deviating_fields><cps>high</cps></deviating_fields>"
                               "</entry>"
                               "<entry><device-id>008</device-id><dp-cpu>-1e2</dp-cpu></entry>"
                               "</result></response>");
    EXPECT_FALSE(good.error) << *good.error;
    const std::vector<Figures> want{{" 007 ", 12.5, 0}, {"008", 0, -100}};
    EXPECT_EQ(good.record.entries, want);

    // A single space differs from empty text: trimmed to nothing, it fails to parse, and with
    // `list` and no rejection callback the entry is dropped.
    auto blank = decodeInChunks(healthSchema(),
                                "<response><result><entry><device-id>1</device-id><cps> </cps>"
                                "</entry></result></response>");
    EXPECT_EQ(blank.error.value_or(""), "cannot parse \" \" as a number in <cps> on line 1");
    EXPECT_TRUE(blank.record.entries.empty());
}

// A list inside list items, and attributes of items.
struct Vsys {
    std::string name;
    std::int64_t sessions = 0;
};

struct Firewall {
    std::string serial;
    std::vector<Vsys> vsys;
};

struct Fleet {
    std::vector<Firewall> firewalls;
};

// The outer path {"entry"} lies directly under the root. The inner path {"vsys", "entry"} is
// relative to each outer entry, and item attributes are read from the <entry> start tag itself.
const xml::Schema<Fleet>& fleetSchema() {
    static const xml::Schema<Fleet> schema(
        "response",
        xml::Fields<Fleet>().list({"entry"}, &Fleet::firewalls,
                                  xml::Fields<Firewall>()
                                      .attribute("serial", &Firewall::serial)
                                      .list({"vsys", "entry"}, &Firewall::vsys,
                                            xml::Fields<Vsys>()
                                                .attribute("name", &Vsys::name)
                                                .field({"sessions"}, &Vsys::sessions))));
    return schema;
}

TEST(Decoder, NestedListsAndItemAttributes) {
    // The self-closing second vsys keeps 0 sessions, and firewall B has no vsys list.
    auto outcome = decodeInChunks(fleetSchema(),
                                  "<response>"
                                  "<entry serial=\"A\"><vsys><entry name=\"v1\"><sessions>3"
                                  "</sessions></entry><entry name=\"v2\"/></vsys></entry>"
                                  "<entry serial=\"B\"/>"
                                  "</response>");
    EXPECT_FALSE(outcome.error) << *outcome.error;
    ASSERT_EQ(outcome.record.firewalls.size(), 2u);
    const Firewall& a = outcome.record.firewalls[0];
    EXPECT_EQ(a.serial, "A");
    ASSERT_EQ(a.vsys.size(), 2u);
    EXPECT_EQ(a.vsys[0].name, "v1");
    EXPECT_EQ(a.vsys[0].sessions, 3);
    EXPECT_EQ(a.vsys[1].name, "v2");
    EXPECT_EQ(outcome.record.firewalls[1].serial, "B");
}

TEST(Decoder, FailureInAnInnerItemDropsTheOuterItemToo) {
    // The failing inner entry drops firewall B as a whole, including its already finished vsys v1.
    // The earlier firewall A stays.
    auto outcome = decodeInChunks(fleetSchema(),
                                  "<response><entry serial=\"A\"/>"
                                  "<entry serial=\"B\"><vsys><entry name=\"v1\"/>"
                                  "<entry><sessions>many</sessions></entry></vsys></entry>"
                                  "</response>");
    EXPECT_EQ(outcome.error.value_or(""),
              "cannot parse \"many\" as an integer in <sessions> on line 1");
    ASSERT_EQ(outcome.record.firewalls.size(), 1u);
    EXPECT_EQ(outcome.record.firewalls[0].serial, "A");
}

TEST(Decoder, BadAttributeValueFailsTheItem) {
    struct Counted {
        std::int64_t count = 0;
    };
    struct Counts {
        std::vector<Counted> items;
    };
    // A non-static schema works as well; Schema evidently needs no static lifetime.
    const xml::Schema<Counts> schema(
        "response",
        xml::Fields<Counts>().list({"entry"}, &Counts::items,
                                   xml::Fields<Counted>().attribute("count", &Counted::count)));
    Counts counts;
    auto outcome =
        xml::decode(schema, "<response><entry count='1'/>\n<entry count='x'/></response>", counts);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text,
              "cannot parse \"x\" as an integer in attribute count of <entry> on line 2");
    ASSERT_EQ(counts.items.size(), 1u);
    EXPECT_EQ(counts.items[0].count, 1);
}

TEST(Decoder, OutcomeDoesNotDependOnChunking) {
    // Each document stresses a split: a multibyte serial, CR LF pairs, character references,
    // trailing garbage, input cut inside a multibyte sequence, a wrong root, and empty input.
    const std::string documents[] = {
        kInventory,
        "<response><result><devices>" + entry("1", "1") + entry("\xC3\xA9\xE6\x97\xA5", "2") +
            entry("3", "x") + "</devices></result></response>",
        "<response><result><devices><entry><hostname>a\r\nb\r\r\nc\r</hostname></entry>"
        "</devices></result></response>",
        "<response><result><devices><entry><serial>&lt;&#xE9;&#233;&amp;</serial></entry>"
        "</devices></result></response>trailing <<< garbage",
        "<response><result><devices><entry><serial>1</serial></entry><entry><serial>\xC3",
        "<html></html>",
        "",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        auto whole = decodeInChunks(inventorySchema(), document);
        // Pieces of 1, 2, 3 and 7 bytes split multibyte sequences, line-end pairs and references
        // at different places. The record and the error must equal the whole-document outcome
        // exactly.
        for (std::size_t chunkSize : {1u, 2u, 3u, 7u}) {
            SCOPED_TRACE(chunkSize);
            auto chunked = decodeInChunks(inventorySchema(), document, chunkSize);
            EXPECT_EQ(chunked.record, whole.record);
            EXPECT_EQ(chunked.error, whole.error);
        }
    }
}

TEST(Decoder, NothingIsReadAfterAFailure) {
    KeyAnswer answer;
    xml::Decoder<KeyAnswer> decoder(keySchema(), answer);
    // The wrong root fails on this first feed, and the valid document fed next is ignored.
    decoder.feed("<html>");
    decoder.feed(keyDocument("k"));
    auto outcome = decoder.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "expected element type <response> but have <html>");
    EXPECT_EQ(answer.key, "");
    // A second call to finish is allowed and returns the same error.
    EXPECT_EQ(decoder.finish().error().text, outcome.error().text);
}

TEST(Decoder, NothingIsReadAfterTheRootEnds) {
    KeyAnswer answer;
    xml::Decoder<KeyAnswer> decoder(keySchema(), answer);
    decoder.feed(keyDocument("k"));
    // Everything after the root's end tag is ignored, including an unfinished "<", so finish still
    // succeeds.
    decoder.feed("<result><key>later</key></result><");
    EXPECT_TRUE(decoder.finish());
    EXPECT_EQ(answer.key, "k");
}

TEST(Decoder, LongNamesAreCutInErrorTexts) {
    // The element name is cut to its first 40 bytes, followed by "...".
    auto outcome = decodeInChunks(keySchema(), "<" + std::string(100, 'a') + "/>");
    EXPECT_EQ(outcome.error.value_or(""),
              "expected element type <response> but have <" + std::string(40, 'a') + "...>");
}

}  // namespace
