// The exporter's three answer schemas on the fixtures of their fuzz corpora: what each answer
// decodes to (the key, the device maps, the entries left out) and the errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "panorama/panoGetDevicesHealth.hpp"
#include "panorama/panoGetDevicesSummary.hpp"
#include "panorama/panoGetTokenKey.hpp"
#include "xml/decoder.hpp"

namespace {

std::string fixture(const std::string& name) {
    // Fixtures are read in binary mode so their bytes reach the decoder exactly as stored, line
    // endings included.
    std::ifstream file(std::string(PDE_FUZZ_CORPUS) + "/" + name, std::ios::binary);
    // A missing fixture fails the test here, and the case still runs on empty content.
    EXPECT_TRUE(file) << name;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// The outcome of decoding a fixture: the decoder's error text, empty on success.
template <class Answer>
std::string decodeFixture(const xml::Schema<Answer>& schema, const std::string& name,
                          Answer& answer) {
    const auto decoded = xml::decode(schema, fixture(name), answer);
    // Success maps to the empty string, so cases can state the expected error text, with ""
    // meaning none.
    return decoded ? "" : decoded.error().text;
}

TEST(Answers, KeyAnswer) {
    struct Case {
        std::string fixture;
        std::string wantKey;
        std::string wantError;
        bool wantErrorAnswer;
        std::string wantMessage;
    };
    // The truncated case shows that a failed decoding keeps what was decoded before the failure:
    // the key text read so far stays in the answer alongside the error.
    const std::vector<Case> cases = {
        {"xml_key/key.xml", "LUFRPT1abc+/=", "", false, ""},
        {"xml_key/refused.xml", "", "", true, "\"Invalid credentials.\""},
        {"xml_key/truncated.xml", "a\n", "XML syntax error on line 2: unclosed token", false, ""},
        {"xml_key/other_root.xml", "", "expected element type <response> but have <html>", false,
         ""},
        {"xml_key/encoding.xml", "", "unsupported XML encoding \"ISO-8859-1\"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        KeyAnswer answer;
        EXPECT_EQ(decodeFixture(keyAnswerSchema(), c.fixture, answer), c.wantError);
        EXPECT_EQ(answer.key, c.wantKey);
        EXPECT_EQ(answer.isErrorAnswer(), c.wantErrorAnswer);
        // The message is checked only where the answer is an error answer; refused.xml is the only
        // such case here.
        if (c.wantErrorAnswer) {
            EXPECT_EQ(answer.panoramaMessage(), c.wantMessage);
        }
    }
}

// The root's status attribute: present and anything but "success" (the empty text among them)
// is an error answer; only an absent one is taken as it stands. A key counts only outside an
// error answer.
TEST(Answers, StatusAttribute) {
    struct Case {
        std::string document;
        bool wantErrorAnswer;
        bool wantGrantsKey;
    };
    const std::vector<Case> cases = {
        {R"(<response status="success"><result><key>K</key></result></response>)", false, true},
        {R"(<response><result><key>K</key></result></response>)", false, true},
        {R"(<response status=""><result><key>K</key></result></response>)", true, false},
        {R"(<response status="error"><result><key>K</key></result></response>)", true, false},
        {R"(<response status="success"><result/></response>)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        KeyAnswer answer;
        ASSERT_TRUE(xml::decode(keyAnswerSchema(), c.document, answer));
        EXPECT_EQ(answer.isErrorAnswer(), c.wantErrorAnswer);
        EXPECT_EQ(answer.grantsKey(), c.wantGrantsKey);
    }
    // The inventory schema is wrapped in the same envelope, so an empty status on a bare root
    // makes it an error answer too.
    InventoryAnswer inventory;
    ASSERT_TRUE(xml::decode(inventorySchema(), R"(<response status=""/>)", inventory));
    EXPECT_TRUE(inventory.isErrorAnswer());
}

// Builds the expected Summary from the fields most cases set, and every other field keeps its
// default. A case must set any further field it expects, as a does with its address and HA state.
Summary device(std::string serial, bool connected, std::string hostname, std::string model,
               std::int64_t slotCount, std::string sw) {
    Summary s;
    s.Serial = std::move(serial);
    s.Connected = connected;
    s.Hostname = std::move(hostname);
    s.Model = std::move(model);
    s.SlotCount = slotCount;
    s.Versions.Sw = std::move(sw);
    return s;
}

TEST(Answers, InventoryAnswer) {
    Summary a = device("0001", true, "fw-a", "PA-440", 1, "11.0.2");
    a.IpAddress = "10.0.0.1";
    a.Ha = {"active", "0002"};
    const Summary b = device("0002", false, "fw-b", "PA-440", 0, "11.0.2");
    // Its serial and hostname hold & and <, characters that XML text cannot carry unescaped, so
    // this case checks that escaped text decodes to them.
    const Summary prefixed = device("A&BA", false, "<fw>", "", 2, "");

    struct Case {
        std::string fixture;
        std::vector<Summary> wantDevices;
        std::vector<std::string> wantRejected;
        std::string wantError;
        bool wantErrorAnswer;
    };
    // A bad number rejects only its entry: the decoding itself succeeds, the device is left out of
    // the map and is named in rejectedEntries. The error answer decodes with no devices.
    const std::vector<Case> cases = {
        {"xml_inventory/two_devices.xml", {a, b}, {}, "", false},
        {"xml_inventory/prefixed_entities.xml", {prefixed}, {}, "", false},
        {"xml_inventory/bad_number.xml",
         {},
         {"device \"1\" left out: cannot parse \"x\" as an integer in <slot-count> on line 1"},
         "",
         false},
        {"xml_inventory/error_answer.xml", {}, {}, "", true},
        {"xml_inventory/entity.xml", {}, {}, "entity declaration on line 1 is not accepted", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        InventoryAnswer answer;
        EXPECT_EQ(decodeFixture(inventorySchema(), c.fixture, answer), c.wantError);
        EXPECT_EQ(answer.isErrorAnswer(), c.wantErrorAnswer);
        EXPECT_EQ(answer.rejectedEntries, c.wantRejected);
        // Sizes are compared first, so a missing or extra device stops the case before the
        // lookups.
        ASSERT_EQ(answer.devices.size(), c.wantDevices.size());
        for (const Summary& want : c.wantDevices) {
            // Membership is asserted before at(), which would throw for a missing key.
            ASSERT_TRUE(answer.devices.contains(want.Serial)) << want.Serial;
            EXPECT_EQ(answer.devices.at(want.Serial), want) << want.Serial;
        }
    }
}

TEST(Answers, HealthAnswer) {
    Health one;
    one.Hostname = "fw-a";
    one.Model = "PA-440";
    one.Throughput = 1234.5;
    one.Cps = 10;
    one.Sessions = 2000;
    one.DataCPUPercent = 3;
    one.ManagementCPUPercent = 7;
    one.ManagementMEMPercent = 61.5;
    one.FansUp = 2;
    one.FansTotal = 2;
    one.PowerUp = 1;
    one.PowerTotal = 2;
    one.PortUp = 4;
    one.PortTotal = 8;
    // The extremes are 1e308, near the largest finite double, and a small negative number,
    // checking that both decode to exactly these values. Every other figure of that device stays
    // 0.
    Health extremes;
    extremes.Cps = 1e308;
    extremes.Sessions = -0.5e-3;

    struct Case {
        std::string fixture;
        std::vector<std::pair<std::string, Health>> wantDevices;
        std::vector<std::string> wantRejectedPrefixes;
        std::string wantError;
    };
    // In numbers.xml one entry decodes and the other is rejected, so one answer holds both
    // outcomes without a decoding error.
    const std::vector<Case> cases = {
        {"xml_health/one_device.xml", {{"0001", one}}, {}, ""},
        {"xml_health/numbers.xml",
         {{"1", extremes}},
         {"device \"2\" reports no health figures: "},
         ""},
        {"xml_health/nan.xml", {}, {"device \"1\" reports no health figures: "}, ""},
        {"xml_health/empty.xml", {}, {}, ""},
        {"xml_health/version.xml", {}, {}, "unsupported XML version \"1.1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        HealthAnswer answer;
        EXPECT_EQ(decodeFixture(healthSchema(), c.fixture, answer), c.wantError);
        ASSERT_EQ(answer.rejectedEntries.size(), c.wantRejectedPrefixes.size());
        for (std::size_t i = 0; i < c.wantRejectedPrefixes.size(); ++i) {
            // Only the prefix is compared, through rfind at position 0, because the rest of each
            // record is the decoder's error text.
            EXPECT_EQ(answer.rejectedEntries[i].rfind(c.wantRejectedPrefixes[i], 0), 0u)
                << answer.rejectedEntries[i];
        }
        ASSERT_EQ(answer.devices.size(), c.wantDevices.size());
        for (const auto& [id, want] : c.wantDevices) {
            ASSERT_TRUE(answer.devices.contains(id)) << id;
            EXPECT_EQ(answer.devices.at(id), want) << id;
        }
    }
}

}  // namespace
