// Streaming decoding of a large fleet's inventory and health answers (as the simulated
// Panorama writes them) with the exporter's own two schemas, against a bare expat pass over the
// same bytes with handlers that do nothing. Both are fed in the 16 KiB pieces libcurl hands
// over. After the table, the decoder's throughput is printed as a share of expat's.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "answer_fixtures.hpp"
#include "panorama/panoGetDevicesHealth.hpp"
#include "panorama/panoGetDevicesSummary.hpp"
#include "xml/decoder.hpp"

namespace {

// substr clamps to the remaining bytes, so the last piece of a document is shorter.
constexpr std::size_t kPiece = 16 * 1024;

// Each iteration builds a fresh answer and decoder, so their setup and allocation are timed as
// well; the devices counter keeps the count from the last iteration.
template <class Answer>
void decodeAnswer(benchmark::State& state, const xml::Schema<Answer>& schema,
                  std::string_view document) {
    std::size_t devices = 0;
    for (auto _ : state) {
        Answer answer;
        xml::Decoder<Answer> decoder(schema, answer);
        for (std::size_t offset = 0; offset < document.size(); offset += kPiece) {
            decoder.feed(document.substr(offset, kPiece));
        }
        // finish() marks the end of the input; false means the answer did not decode.
        if (!decoder.finish()) state.SkipWithError("the answer did not decode");
        devices = answer.devices.size();
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
    state.counters["devices"] = static_cast<double>(devices);
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

// Feeds the same pieces as decodeAnswer, with a fresh parser per pass, so both sides pay for setup
// alike.
void bareExpat(benchmark::State& state, std::string_view document) {
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(parser, noStart, noEnd);
        XML_SetCharacterDataHandler(parser, noText);
        bool ok = true;
        for (std::size_t offset = 0; offset < document.size(); offset += kPiece) {
            const std::string_view piece = document.substr(offset, kPiece);
            // Once a piece fails, ok short-circuits and later pieces are not parsed, although the
            // loop still walks to the end.
            ok = ok && XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) ==
                           XML_STATUS_OK;
        }
        // The final empty call with isFinal set lets expat reject a document that is cut off.
        ok = ok && XML_Parse(parser, nullptr, 0, XML_TRUE) == XML_STATUS_OK;
        XML_ParserFree(parser);
        if (!ok) state.SkipWithError("expat refused the answer");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}

void BM_DecodeInventory(benchmark::State& state) {
    decodeAnswer(state, inventorySchema(), bench::answers().inventory);
}
void BM_ExpatInventory(benchmark::State& state) {
    bareExpat(state, bench::answers().inventory);
}
void BM_DecodeHealth(benchmark::State& state) {
    decodeAnswer(state, healthSchema(), bench::answers().health);
}
void BM_ExpatHealth(benchmark::State& state) {
    bareExpat(state, bench::answers().health);
}

BENCHMARK(BM_DecodeInventory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatInventory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHealth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatHealth)->Unit(benchmark::kMillisecond);

// The console table, plus the CPU time per pass of every benchmark for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    RecordingReporter() : ConsoleReporter(OO_Tabular) {}

    // GetAdjustedCPUTime is per iteration in run.time_unit, so dividing by that unit's multiplier
    // gives seconds. Aggregate and errored runs are skipped, and with repetitions the last
    // iteration run overwrites the earlier ones.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpuSeconds[run.run_name.function_name] =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    std::map<std::string, double> cpuSeconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::answers();  // generated before any timing starts
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& t = reporter.cpuSeconds;
    // Expat time over decoder time equals decoder throughput over expat throughput, because both
    // read the same bytes. decode + 9 skips "BM_Decode", printing "Inventory" or "Health". For
    // example, 40 ms decoding against 10 ms for expat prints 25%.
    const auto share = [&](const char* decode, const char* expat) {
        // A benchmark that was filtered out or errored is not in the map, so its pair prints
        // nothing.
        if (!t.contains(decode) || !t.contains(expat)) return;
        std::printf("decoder throughput / bare expat throughput, %s: %.0f%%\n", decode + 9,
                    100 * t.at(expat) / t.at(decode));
    };
    share("BM_DecodeInventory", "BM_ExpatInventory");
    share("BM_DecodeHealth", "BM_ExpatHealth");
    // The combined figure needs all four entries; because it divides summed times, each answer
    // weighs in by its time.
    if (t.size() == 4) {
        std::printf("decoder throughput / bare expat throughput, both answers: %.0f%%\n",
                    100 * (t.at("BM_ExpatInventory") + t.at("BM_ExpatHealth")) /
                        (t.at("BM_DecodeInventory") + t.at("BM_DecodeHealth")));
    }
    return 0;
}
