/*
 * Tests the Registry: the rules by which Register refuses a collector, the ordering and validation
 * that Gather applies to collected samples, shared families that arrive as assembled blocks,
 * concurrent collection and collectors that throw. Small collectors that emit fixed descriptors
 * and samples drive the registry. Each test makes its own Registry, except the one on
 * defaultRegistry, and runs Gather to completion through gatherNow or on a thread pool. Expected
 * errors are matched by substring, so only the quoted parts of their texts are pinned down.
 */
#include "metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/families.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/runtime_collector.hpp"
#include "metrics/validation.hpp"

namespace metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Labels = std::vector<std::pair<std::string, std::string>>;

// Builds a shared, immutable descriptor from a name, a help text, variable label names and
// constant label pairs, in that order.
DescPtr makeDesc(std::string name, std::string help, std::vector<std::string> variable = {},
                 Labels constant = {}) {
    return std::make_shared<const Desc>(
        Desc{std::move(name), std::move(help), std::move(variable), std::move(constant)});
}

// The values follow the order of the descriptor's variable labels; the type travels with the
// sample rather than the descriptor, so one descriptor can be emitted under different types.
Sample makeSample(DescPtr desc, std::vector<std::string> values, double value = 1,
                  MetricType type = MetricType::Gauge) {
    return Sample{std::move(desc), type, ownedLabelValues(std::move(values)), value};
}

// Announces the given descriptors and emits the given samples, which need not match them.
class FixedCollector : public Collector {
  public:
    // What it announces and what it emits are independent, so a test can emit samples under
    // descriptors that were never announced.
    FixedCollector(std::vector<DescPtr> descs, std::vector<Sample> samples = {})
        : descs_(std::move(descs)), samples_(std::move(samples)) {}

    void Describe(DescriptorSink& ch) const override {
        ch.insert(ch.end(), descs_.begin(), descs_.end());
    }
    // The co_return makes this a coroutine, so the samples are inserted when the registry runs it,
    // not when it is called.
    boost::asio::awaitable<void> Collect(SampleSink& ch) override {
        ch.insert(ch.end(), samples_.begin(), samples_.end());
        co_return;
    }

  private:
    std::vector<DescPtr> descs_;
    std::vector<Sample> samples_;
};

// Hands its samples over as one block of shared families, assembled on every scrape.
class SharingCollector : public FixedCollector {
  public:
    using FixedCollector::FixedCollector;

    // Collects into a local sink that the registry never sees, then hands all of it over as one
    // block from assembleShared; the options and the registry's own sink go unused.
    boost::asio::awaitable<void> Collect(SampleSink& /*ch*/, const ScrapeOptions& /*options*/,
                                         SharedFamilySink& shared) override {
        SampleSink samples;
        co_await FixedCollector::Collect(samples);
        shared.push_back(assembleShared(std::move(samples)));
    }
};

std::shared_ptr<Collector> collectorOf(std::vector<DescPtr> descs,
                                       std::vector<Sample> samples = {}) {
    return std::make_shared<FixedCollector>(std::move(descs), std::move(samples));
}

// A fresh io_context for each call; run returns once the Gather coroutine and everything it
// spawned has finished, and get rethrows if Gather itself threw.
Gathered gatherNow(const Registry& registry) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, registry.Gather(), boost::asio::use_future);
    io.run();
    return result.get();
}

// The views are used only while the Gathered they came from is alive, as in every test here.
std::vector<std::string_view> familyNames(const Gathered& gathered) {
    std::vector<std::string_view> names;
    for (const auto& family : gathered.families) names.push_back(family.name);
    return names;
}

// "name=value,name=value" of one gathered sample, in the order the sample holds them.
std::string labelText(const Metric& metric) {
    std::string text;
    for (const auto& label : metric.labels) {
        if (!text.empty()) text += ',';
        text.append(label.name).append("=").append(label.value);
    }
    return text;
}

// ---- registration ----------------------------------------------------------------------

struct RegistrationCase {
    const char* title;
    std::vector<std::vector<DescPtr>> registeredBefore;  // one collector each
    std::vector<DescPtr> candidate;
    const char* expectedError;  // nullptr: accepted
};

TEST(RegistryRegister, AppliesTheRejectionRules) {
    // In the case of a registered m with c="1", the candidate also announces "other", which is
    // new: one clashing descriptor is enough to refuse the whole collector.
    const auto help = "Some help.";
    // Traced through Register: m with c="1" and m with c="2" differ in identity but share
    // dimensions, so the second is accepted. A registered m with variable x, y and constant c
    // against variable x with constant c, y gives different dimensions, although the label names
    // are the same overall. Descriptors b and a are refused against a registered a and b, because
    // identities are compared as a sorted set.
    const std::vector<RegistrationCase> cases = {
        {"valid names with colon and digits",
         {},
         {makeDesc("ns:sub_1", help, {"a1", "_b"})},
         nullptr},
        {"metric name beginning with a digit",
         {},
         {makeDesc("1abc", help)},
         "metric name is not valid"},
        {"metric name with a dash", {}, {makeDesc("a-b", help)}, "metric name is not valid"},
        {"empty metric name", {}, {makeDesc("", help)}, "metric name is not valid"},
        {"label name with a colon", {}, {makeDesc("m", help, {"a:b"})}, "\"a:b\" is not valid"},
        {"label name beginning with a digit",
         {},
         {makeDesc("m", help, {}, {{"0a", "v"}})},
         "\"0a\" is not valid"},
        {"label name beginning with two underscores",
         {},
         {makeDesc("m", help, {"__name"})},
         "two underscores"},
        {"variable label given twice",
         {},
         {makeDesc("m", help, {"a", "b", "a"})},
         "\"a\" is given twice"},
        {"label both variable and constant",
         {},
         {makeDesc("m", help, {"a"}, {{"a", "v"}})},
         "\"a\" is given twice"},
        {"constant label value not UTF-8",
         {},
         {makeDesc("m", help, {}, {{"a", "\xff"}})},
         "not valid UTF-8"},
        {"same name and constant label values as a registered descriptor",
         {{makeDesc("m", help, {"x"}, {{"c", "1"}})}},
         {makeDesc("other", help), makeDesc("m", help, {"x"}, {{"c", "1"}})},
         "with the same constant label values is registered already"},
        {"same name, other constant label values",
         {{makeDesc("m", help, {"x"}, {{"c", "1"}})}},
         {makeDesc("m", help, {"x"}, {{"c", "2"}})},
         nullptr},
        {"registered name with other variable label names",
         {{makeDesc("m", help, {"x"})}},
         {makeDesc("m", help, {"y"})},
         "differs in label names or help text"},
        {"registered name with a label moved from variable to constant",
         {{makeDesc("m", help, {"x", "y"}, {{"c", "1"}})}},
         {makeDesc("m", help, {"x"}, {{"c", "2"}, {"y", "1"}})},
         "differs in label names or help text"},
        {"registered name with other help text",
         {{makeDesc("m", help)}},
         {makeDesc("m", "Other help.")},
         "differs in label names or help text"},
        {"own descriptors with other label names",
         {},
         {makeDesc("m", help, {"x"}, {{"c", "1"}}), makeDesc("m", help, {"y"}, {{"c", "2"}})},
         "the collector's descriptors named \"m\" differ"},
        {"own descriptors with other help text",
         {},
         {makeDesc("m", help, {}, {{"c", "1"}}), makeDesc("m", "Other.", {}, {{"c", "2"}})},
         "the collector's descriptors named \"m\" differ"},
        {"same descriptor set as a registered collector",
         {{makeDesc("a", help), makeDesc("b", help, {"x"})}},
         {makeDesc("b", help, {"x"}), makeDesc("a", help)},
         "a collector with the same descriptors is registered already"},
        {"variable labels in another order count as the same labels",
         {{makeDesc("m", help, {"x", "y"}, {{"c", "1"}})}},
         {makeDesc("m", help, {"y", "x"}, {{"c", "2"}})},
         nullptr},
    };
    // Each case gets a fresh registry, so no case sees what an earlier one registered; every
    // collector in registeredBefore must be accepted for the case to mean anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Registry registry;
        for (const auto& descs : c.registeredBefore) {
            ASSERT_TRUE(registry.Register(collectorOf(descs)));
        }
        const auto result = registry.Register(collectorOf(c.candidate));
        if (c.expectedError == nullptr) {
            // The text after << is built only when the expectation fails, so error() is read only
            // from a refused result.
            EXPECT_TRUE(result) << result.error().text;
        } else {
            // An ASSERT, so a wrongly accepted case stops before error() is read from a success.
            ASSERT_FALSE(result);
            EXPECT_THAT(result.error().text, HasSubstr(c.expectedError));
        }
    }
}

TEST(RegistryRegister, RefusedCollectorLeavesNoTrace) {
    Registry registry;
    ASSERT_TRUE(registry.Register(collectorOf({makeDesc("taken", "Help.")})));
    // "fresh" would be fine on its own; the collector is refused because of "taken".
    ASSERT_FALSE(registry.Register(
        collectorOf({makeDesc("fresh", "Help."), makeDesc("taken", "Other help.")})));

    // Had the refused registration recorded dimensions for "fresh", this help text would differ
    // from them and be refused; Register returns its errors before it inserts anything.
    EXPECT_TRUE(registry.Register(collectorOf({makeDesc("fresh", "Different help.")})));
    // No collector here emits samples, and families without samples are left out, so the gather is
    // empty.
    EXPECT_THAT(familyNames(gatherNow(registry)), IsEmpty());
}

// A collector without descriptors is told apart only by its pointer: a second, distinct empty
// collector is accepted, while the same one offered again is refused.
TEST(RegistryRegister, CollectorWithoutDescriptorsIsAcceptedOnce) {
    Registry registry;
    const auto silent = collectorOf({});
    EXPECT_TRUE(registry.Register(silent));
    EXPECT_TRUE(registry.Register(collectorOf({})));
    const auto again = registry.Register(silent);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().text, HasSubstr("registered already"));
}

TEST(RegistryRegisterDeathTest, MustRegisterEndsTheProcessOnRefusal) {
    // The statement runs in a child process, so neither the redirection nor the exit reaches the
    // test binary; the brackets in the pattern are escaped to match literally.
    Registry registry;
    // The fatal record goes to standard output, here pointed at the standard error that the
    // death test reads.
    EXPECT_EXIT(
        {
            std::fflush(stdout);  // what the binary printed before stays out of the record
            dup2(STDERR_FILENO, STDOUT_FILENO);
            registry.MustRegister(collectorOf({makeDesc("bad name", "Help.")}));
        },
        ::testing::ExitedWithCode(1), "\\[FTAL\\].* cannot register metrics collector: .*bad name");
}

TEST(DefaultRegistry, HoldsTheProcessAndRuntimeCollectors) {
    Registry& registry = defaultRegistry();
    // defaultRegistry binds a function-local static reference, so makeDefaultRegistry and its two
    // registrations run once and every call returns the same object.
    EXPECT_EQ(&registry, &defaultRegistry());
    // Both standard collectors are in already, so a second copy of either is refused.
    EXPECT_FALSE(registry.Register(std::make_shared<ProcessCollector>()));
    EXPECT_FALSE(registry.Register(std::make_shared<RuntimeCollector>()));

    // This registry is process-wide and shared with other tests in the binary; a gather of the
    // real process and runtime collectors must come back without errors.
    const Gathered gathered = gatherNow(registry);
    EXPECT_THAT(gathered.errors, IsEmpty());
    const auto names = familyNames(gathered);
    EXPECT_THAT(names, ::testing::Contains("process_cpu_seconds_total"));
    EXPECT_THAT(names, ::testing::Contains("cxx_threads"));
}

// ---- gathering: ordering ----------------------------------------------------------------

const std::vector<std::string> kDeviceLabels = {"serial", "hostname", "model", "sw_version",
                                                "panorama_server"};

TEST(RegistryGather, OrdersFamiliesLabelsAndSamples) {
    const auto online = makeDesc("panos_device_online", "Online.", kDeviceLabels);
    const auto cps = makeDesc("panos_device_cps", "Cps.", kDeviceLabels);
    const auto cpu = makeDesc("panos_device_cpu_percent", "Cpu.", kDeviceLabels);
    // serial, hostname, model, sw_version, panorama_server, emitted out of order.
    const std::vector<std::vector<std::string>> devices = {
        {"003", "fw1", "m2", "10.1", "p1"}, {"002", "fw1", "m1", "10.1", "p2"},
        {"001", "fw1", "m1", "9.0", "p1"},  {"009", "fw1", "m1", "10.1", "p1"},
        {"001", "fw1", "m1", "10.0", "p1"}, {"005", "fw10", "a", "1", "p0"},
        {"004", "Fw9", "z", "1", "p9"},
    };
    std::vector<Sample> samples;
    // Every device's values are emitted under all three descriptors, and the descriptors are
    // announced in an order that is not alphabetical, so both the family order and the sample
    // order come from Gather.
    for (const auto& desc : {online, cps, cpu}) {
        for (const auto& device : devices) samples.push_back(makeSample(desc, device));
    }
    Registry registry;
    ASSERT_TRUE(registry.Register(collectorOf({online, cps, cpu}, samples)));

    const Gathered gathered = gatherNow(registry);

    EXPECT_THAT(gathered.errors, IsEmpty());
    // Families come out sorted by name.
    EXPECT_THAT(familyNames(gathered),
                ElementsAre("panos_device_cps", "panos_device_cpu_percent", "panos_device_online"));
    for (const auto& family : gathered.families) {
        std::vector<std::string> order;
        for (const auto& metric : family.metrics) order.push_back(labelText(metric));
        // Within a sample the labels are sorted by name, and samples sort by their values in that
        // label order, byte by byte. "Fw9" precedes "fw1" because capital F is the smaller byte,
        // and "fw1" precedes "fw10" as its prefix. panorama_server p1 puts serial 009 ahead of
        // 002, and for serial 001 sw_version "10.0" precedes "9.0" because '1' sorts before '9',
        // not by number.
        EXPECT_THAT(
            order,
            ElementsAre("hostname=Fw9,model=z,panorama_server=p9,serial=004,sw_version=1",
                        "hostname=fw1,model=m1,panorama_server=p1,serial=001,sw_version=10.0",
                        "hostname=fw1,model=m1,panorama_server=p1,serial=001,sw_version=9.0",
                        "hostname=fw1,model=m1,panorama_server=p1,serial=009,sw_version=10.1",
                        "hostname=fw1,model=m1,panorama_server=p2,serial=002,sw_version=10.1",
                        "hostname=fw1,model=m2,panorama_server=p1,serial=003,sw_version=10.1",
                        "hostname=fw10,model=a,panorama_server=p0,serial=005,sw_version=1"))
            << family.name;
    }
}

TEST(RegistryGather, SharedFamiliesComeApartWithTheirErrorsAndNoSecondFamilyOfAName) {
    const auto own = makeDesc("b_own", "Own.", {"x"});
    const auto shared = makeDesc("a_shared", "Shared.", {"x"});
    // Announced by no collector, as a collector may emit it all the same.
    const auto clash = makeDesc("b_own", "Own.", {"x"});
    const auto bad = makeDesc("c_shared", "Bad.", {"x"});
    Registry registry;
    ASSERT_TRUE(registry.Register(collectorOf({own}, {makeSample(own, {"1"})})));
    // The sharing collector's samples end up in its shared block, never in gathered.families. Its
    // a_shared samples are sorted inside the block, and the c_shared sample, whose value is not
    // UTF-8, is dropped, which leaves c_shared empty and absent.
    ASSERT_TRUE(registry.Register(std::make_shared<SharingCollector>(
        std::vector<DescPtr>{shared, bad},
        std::vector<Sample>{makeSample(shared, {"2"}), makeSample(shared, {"1"}),
                            makeSample(bad, {"\xff"})})));

    const Gathered gathered = gatherNow(registry);
    // Only the plain collector's family is listed here; the block is kept apart in
    // gathered.shared.
    EXPECT_THAT(familyNames(gathered), ElementsAre("b_own"));
    ASSERT_EQ(gathered.shared.size(), 1u);
    ASSERT_EQ(gathered.shared[0]->families.size(), 1u);
    const Family& family = gathered.shared[0]->families[0];
    EXPECT_EQ(family.name, "a_shared");
    ASSERT_EQ(family.metrics.size(), 2u);
    // Emitted as x=2 and then x=1, the block's samples come out sorted.
    EXPECT_EQ(labelText(family.metrics[0]), "x=1");
    // The shared block's own error is the scrape's.
    ASSERT_EQ(gathered.errors.size(), 1u);
    EXPECT_THAT(gathered.errors[0], HasSubstr("not valid UTF-8"));

    // A collector without descriptors passes registration by its pointer alone, so its b_own, the
    // name of the first collector's family, is caught only at gather, when its block is added
    // after the registry's own families.
    ASSERT_TRUE(registry.Register(std::make_shared<SharingCollector>(
        std::vector<DescPtr>{}, std::vector<Sample>{makeSample(clash, {"3"})})));
    EXPECT_THAT(gatherNow(registry).errors,
                testing::Contains("shared family \"b_own\" was collected elsewhere too"));
}

TEST(RegistryGather, MergesConstantLabelsIntoTheLabelOrder) {
    // Sample values "2" and "x" fill the variable labels c and a in their declared order; with the
    // constant b merged in and everything sorted by name, the first sample reads a=x,b=const,c=2.
    const auto desc = makeDesc("m", "Help.", {"c", "a"}, {{"b", "const"}});
    Registry registry;
    ASSERT_TRUE(registry.Register(
        collectorOf({desc}, {makeSample(desc, {"2", "x"}, 7), makeSample(desc, {"1", "y"}, 8)})));

    const Gathered gathered = gatherNow(registry);

    ASSERT_EQ(gathered.families.size(), 1u);
    const auto& metrics = gathered.families[0].metrics;
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(labelText(metrics[0]), "a=x,b=const,c=2");
    EXPECT_EQ(metrics[0].value, 7);
    EXPECT_EQ(labelText(metrics[1]), "a=y,b=const,c=1");
    EXPECT_EQ(metrics[1].value, 8);
}

// Samples that share one set of label values share their label pairs only where their
// descriptors give the same pairs.
TEST(RegistryGather, SharedLabelValuesGiveEachDescriptorItsOwnPairs) {
    // One value list, "1" then "2", is shared by five samples; the pairs each sample gets depend
    // on its descriptor's label order and constant labels.
    const auto values = std::make_shared<const LabelValueList>(LabelValueList{"1", "2"});
    const auto xy = makeDesc("a_xy", "Help.", {"x", "y"});
    const auto xyAgain = makeDesc("b_xy", "Help.", {"x", "y"});
    // Label names y then x take the values in that order, so after sorting the pairs read x=2,y=1.
    const auto yx = makeDesc("c_yx", "Help.", {"y", "x"});
    const auto constOne = makeDesc("d_const", "Help.", {"x", "y"}, {{"c", "one"}});
    const auto constTwo = makeDesc("e_const", "Help.", {"x", "y"}, {{"c", "two"}});
    std::vector<Sample> samples;
    // The names begin with a to e, so the sorted family order matches the expected list below.
    for (const auto& desc : {xy, xyAgain, yx, constOne, constTwo}) {
        samples.push_back(Sample{desc, MetricType::Gauge, values, 1});
    }
    Registry registry;
    ASSERT_TRUE(registry.Register(collectorOf({xy, xyAgain, yx, constOne, constTwo}, samples)));

    const Gathered gathered = gatherNow(registry);

    EXPECT_THAT(gathered.errors, IsEmpty());
    std::vector<std::string> labels;
    for (const auto& family : gathered.families) {
        ASSERT_EQ(family.metrics.size(), 1u);
        labels.push_back(labelText(family.metrics[0]));
    }
    EXPECT_THAT(labels,
                ElementsAre("x=1,y=2", "x=1,y=2", "x=2,y=1", "c=one,x=1,y=2", "c=two,x=1,y=2"));
    // a_xy and b_xy give identical pairs, and they must be one stored array rather than two equal
    // copies.
    EXPECT_EQ(gathered.families[0].metrics[0].labels.data(),
              gathered.families[1].metrics[0].labels.data());
}

TEST(RegistryGather, FamiliesCarryHelpAndTypeAndLeaveOutEmptyOnes) {
    const auto quiet = makeDesc("quiet", "Never emits.");
    const auto loud = makeDesc("loud", "Emits one.");
    Registry registry;
    // No label values at all (nullptr) for a descriptor without variable labels gives a sample
    // with no labels; the counter type comes from the sample.
    ASSERT_TRUE(registry.Register(
        collectorOf({quiet, loud}, {Sample{loud, MetricType::Counter, nullptr, 42}})));

    const Gathered gathered = gatherNow(registry);

    EXPECT_THAT(gathered.errors, IsEmpty());
    // quiet is announced but emits nothing, so it has no family.
    ASSERT_THAT(familyNames(gathered), ElementsAre("loud"));
    const Family& family = gathered.families[0];
    EXPECT_EQ(family.help, "Emits one.");
    EXPECT_EQ(family.type, MetricType::Counter);
    ASSERT_EQ(family.metrics.size(), 1u);
    EXPECT_THAT(family.metrics[0].labels, IsEmpty());
    EXPECT_EQ(family.metrics[0].value, 42);
}

// ---- gathering: validation --------------------------------------------------------------

TEST(RegistryGather, DropsFailingSamplesAndKeepsTheGoodOnes) {
    const auto good = makeDesc("f", "Help.", {"x"});
    const auto otherHelp = makeDesc("f", "Other help.", {"x"});
    const auto badLabel = makeDesc("g", "Help.", {"__x"});
    const auto onlyBad = makeDesc("h", "Help.", {"x"});
    // A constant x="1" and no variable labels gives the same pairs as good with the value "1".
    const auto constClash = makeDesc("f", "Help.", {}, {{"x", "1"}});
    // Descriptor-less collector: the registry learns about these samples only at gather.
    Registry registry;
    // Traced in order: the first f sample fixes the family's help "Help." and type gauge, so
    // otherHelp and the counter sample are refused. The surrogate is h's only sample, which leaves
    // h out. The value-11 sample and constClash both repeat f{x="1"} and are dropped, keeping the
    // first sample, with value 10.
    ASSERT_TRUE(registry.Register(collectorOf(
        {}, {
                makeSample(good, {"1"}, 10),
                makeSample(good, {"1"}, 11),                        // same name and labels
                makeSample(otherHelp, {"3"}),                       // help differs
                makeSample(good, {"4"}, 1, MetricType::Counter),    // type differs
                makeSample(good, {"5", "extra"}),                   // too many values
                makeSample(good, {"ab\xc3"}),                       // truncated UTF-8
                makeSample(badLabel, {"6"}),                        // reserved label name
                makeSample(onlyBad, {"\xed\xa0\x80"}),              // surrogate: family empty
                Sample{constClash, MetricType::Gauge, nullptr, 3},  // x="1" from a const label
                makeSample(good, {"2"}, 20),
            })));

    const Gathered gathered = gatherNow(registry);

    ASSERT_THAT(familyNames(gathered), ElementsAre("f"));
    const auto& metrics = gathered.families[0].metrics;
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(labelText(metrics[0]), "x=1");
    EXPECT_EQ(metrics[0].value, 10);
    EXPECT_EQ(labelText(metrics[1]), "x=2");
    EXPECT_EQ(metrics[1].value, 20);

    // Duplicates are found once the family is sorted, so their errors come last.
    EXPECT_THAT(
        gathered.errors,
        ElementsAre(HasSubstr("has help text \"Other help.\" but the family has \"Help.\""),
                    HasSubstr("has type counter but the family has type gauge"),
                    HasSubstr("has 2 label values but 1 variable labels"),
                    HasSubstr("label \"x\" of collected metric \"f\" has a value that is not "
                              "valid UTF-8"),
                    HasSubstr("label name \"__x\" begins with two underscores"),
                    HasSubstr("label \"x\" of collected metric \"h\""),
                    HasSubstr("f{x=\"1\"} was collected before with the same label values"),
                    HasSubstr("f{x=\"1\"} was collected before with the same label values")));
}

TEST(Utf8Validation, AcceptsWellFormedTextOnly) {
    // text is a string_view so that the NUL case keeps its given length of 3; a plain literal
    // would end at the NUL.
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"fw-01.example", true},
        {"Z\xc3\xbcrich", true},              // two-byte form
        {"\xe2\x82\xac", true},               // euro sign, three bytes
        {"\xf0\x9f\x98\x80", true},           // four bytes
        {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
        {std::string_view("a\0b", 3), true},  // NUL is a valid character
        {"\x80", false},                      // continuation byte without a lead
        {"\xc0\xaf", false},                  // overlong two-byte form
        {"\xe0\x80\xaf", false},              // overlong three-byte form
        {"\xf0\x80\x80\xaf", false},          // overlong four-byte form
        {"\xed\xa0\x80", false},              // surrogate
        {"\xf4\x90\x80\x80", false},          // above U+10FFFF
        {"\xf5\x80\x80\x80", false},          // lead byte never used
        {"\xe2\x82", false},                  // cut short
        {"\xe2\x28\xa1", false},              // bad continuation
    };
    for (const auto& c : cases) {
        // PrintToString shows the bytes of a std::string escaped, so a failure names its case.
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
    }
}

// ---- gathering: concurrency and failures -------------------------------------------------

// Records when its Collect starts and ends, waiting on a timer in between.
class SlowCollector : public Collector {
  public:
    // events and mutex belong to the test and are shared by all its collectors, so they must
    // outlive every gather.
    SlowCollector(std::string name, std::vector<std::string>& events, std::mutex& mutex)
        : desc_(makeDesc(name, "Slow.")), name_(std::move(name)), events_(events), mutex_(mutex) {}

    void Describe(DescriptorSink& ch) const override { ch.push_back(desc_); }
    boost::asio::awaitable<void> Collect(SampleSink& ch) override {
        record(name_ + " started");
        // The 50 ms wait, on the executor the registry runs this collector on, gives the other
        // collector time to start before this one finishes.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
        ch.push_back(Sample{desc_, MetricType::Gauge, nullptr, 1});
        record(name_ + " finished");
    }

  private:
    // Collectors may record from different threads of a pool, so every append takes the shared
    // mutex.
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    DescPtr desc_;
    std::string name_;
    std::vector<std::string>& events_;
    std::mutex& mutex_;
};

TEST(RegistryGather, RunsCollectorsConcurrently) {
    std::vector<std::string> events;
    std::mutex mutex;
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<SlowCollector>("a", events, mutex)));
    ASSERT_TRUE(registry.Register(std::make_shared<SlowCollector>("b", events, mutex)));

    const Gathered gathered = gatherNow(registry);

    // One after the other would give "a started", "a finished", "b started", ...
    ASSERT_EQ(events.size(), 4u);
    // Only the first two events are checked: both must be starts, in either order.
    EXPECT_THAT(std::vector(events.begin(), events.begin() + 2),
                ::testing::UnorderedElementsAre("a started", "b started"));
    // Families still come out sorted, whatever order the collectors finished in.
    EXPECT_THAT(familyNames(gathered), ElementsAre("a", "b"));
}

TEST(RegistryGather, OverlappingGathersOnAThreadPoolAreIndependent) {
    std::vector<std::string> events;
    std::mutex mutex;
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<SlowCollector>("a", events, mutex)));
    ASSERT_TRUE(registry.Register(std::make_shared<SlowCollector>("b", events, mutex)));
    ASSERT_TRUE(registry.Register(std::make_shared<ProcessCollector>()));

    // Four gathers on two threads overlap. Each copies the collector list under a shared lock and
    // fills its own Gathered, so they share nothing but the collectors.
    boost::asio::thread_pool pool(2);
    std::vector<std::future<Gathered>> scrapes;
    for (int i = 0; i < 4; ++i) {
        scrapes.push_back(boost::asio::co_spawn(pool, registry.Gather(), boost::asio::use_future));
    }
    for (auto& scrape : scrapes) {
        // get blocks until that scrape is done and rethrows if it failed.
        const Gathered gathered = scrape.get();
        EXPECT_THAT(gathered.errors, IsEmpty());
        EXPECT_THAT(familyNames(gathered), ::testing::IsSupersetOf({"a", "b", "process_open_fds"}));
    }
    pool.join();
    // 4 gathers, each running 2 slow collectors that record 2 events, give 16; the process
    // collector records none.
    EXPECT_EQ(events.size(), 16u);
}

class ThrowingCollector : public Collector {
  public:
    // Announces nothing, so its registration is decided by its pointer alone.
    void Describe(DescriptorSink&) const override {}
    boost::asio::awaitable<void> Collect(SampleSink& ch) override {
        // A sample pushed before the throw; the test checks only the error text and that the other
        // collector's family survives.
        ch.push_back(Sample{makeDesc("partial", "Help."), MetricType::Gauge, nullptr, 1});
        throw std::runtime_error("inventory unreachable");
        // Unreachable, but it makes Collect a coroutine, so the exception is captured by co_spawn
        // and reported by Gather instead of escaping from the call to Collect.
        co_return;
    }
};

TEST(RegistryGather, RecordsACollectorThatThrows) {
    const auto desc = makeDesc("healthy", "Help.");
    Registry registry;
    ASSERT_TRUE(registry.Register(std::make_shared<ThrowingCollector>()));
    ASSERT_TRUE(
        registry.Register(collectorOf({desc}, {Sample{desc, MetricType::Gauge, nullptr, 1}})));

    const Gathered gathered = gatherNow(registry);

    // Exactly one error: the exception's message, with the prefix Gather adds.
    EXPECT_THAT(gathered.errors, ElementsAre("a collector failed: inventory unreachable"));
    EXPECT_THAT(familyNames(gathered), ::testing::Contains("healthy"));
}

// With nothing registered Gather skips the concurrent step; the test passes only if the gather
// finishes and both lists are empty.
TEST(RegistryGather, WithoutCollectorsGivesNothing) {
    Registry registry;
    const Gathered gathered = gatherNow(registry);
    EXPECT_THAT(gathered.families, IsEmpty());
    EXPECT_THAT(gathered.errors, IsEmpty());
}

}  // namespace
}  // namespace metrics
