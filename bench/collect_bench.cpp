// The CPU work of one scrape between the decoded answers and the encoder, for a fleet of
// 5,000 devices: the collector's join of inventory and health into the device samples
// (panosCollector::emitSamples, default families), and the registry's validation, grouping and
// sorting of those samples into families (metrics::assembleFamilies), apart and together.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "collect/collector.hpp"
#include "metrics/families.hpp"
#include "panorama/panoBaseRequest.hpp"

namespace {

// The session whose host labels the samples; the benchmarks never send it a request.
std::shared_ptr<PanoramaSession> panorama() {
    return openSession({"panorama.example.net", "user", "password", {}, {}, {}});
}

constexpr int kDevices = 5000;

// A fleet shaped like the simulated one: 12-digit serials, site host names, 10% of the
// devices disconnected, health figures for the connected ones but every fiftieth, uptimes
// in Panorama's text form and neighbours paired in HA (a third of the fleet).
struct Fleet {
    InventoryMap inventory;
    HealthMap health;

    Fleet() {
        const std::array<const char*, 8> models = {"PA-220",  "PA-440",  "PA-460",  "PA-850",
                                                   "PA-3220", "PA-3410", "PA-5220", "PA-VM"};
        const std::array<const char*, 5> versions = {"10.1.9-h1", "10.1.11", "10.2.4-h4",
                                                     "11.0.2-h3", "11.0.4-h1"};
        const std::array<const char*, 6> sites = {"ams", "ber", "fra", "lon", "nyc", "sin"};
        inventory.reserve(kDevices);
        health.reserve(kDevices);
        for (int i = 1; i <= kDevices; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "0079010%05d", i);
            Summary device;
            device.Serial = serial;
            device.Connected = i % 10 != 0;
            device.Hostname = std::string("fw-") + sites[i % sites.size()] + "-" +
                              std::to_string(i / static_cast<int>(sites.size()) + 1);
            device.Model = models[i % models.size()];
            device.Versions.Sw = versions[i % versions.size()];
            device.Family = "3200";
            device.IpAddress = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            if (device.Connected) {
                device.Uptime = std::to_string(i % 400) + " days, " + std::to_string(i % 24) +
                                ":0" + std::to_string(i % 6) + ":1" + std::to_string(i % 10);
            }
            if (i % 6 < 2) {
                char peer[16];
                std::snprintf(peer, sizeof peer, "0079010%05d", i % 6 == 0 ? i + 1 : i - 1);
                device.Ha = {i % 6 == 0 ? "active" : "passive", peer};
            }
            if (device.Connected && i % 50 != 1) {
                Health figures;
                figures.Hostname = device.Hostname;
                figures.Model = device.Model;
                figures.Throughput = 250000 + i * 1237 % 900000;
                figures.Cps = (i * 37 % 1000) / 10.0;
                figures.Sessions = 12000 + i * 131 % 400000;
                figures.ManagementCPUPercent = (i * 7 % 400) / 10.0 + 2;
                figures.ManagementMEMPercent = (i * 11 % 500) / 10.0 + 35;
                figures.FansUp = figures.FansTotal = i % 5;
                figures.PowerUp = figures.PowerTotal = 1 + i % 2;
                figures.PortUp = 4 + i % 12;
                figures.PortTotal = 16;
                health.emplace(device.Serial, std::move(figures));
            }
            inventory.emplace(device.Serial, std::move(device));
        }
    }
};

const Fleet& fleet() {
    static const Fleet instance;
    return instance;
}

std::optional<InventoryMap> inventoryCopy() {
    return fleet().inventory;
}
std::optional<HealthMap> healthCopy() {
    return fleet().health;
}

// Samples of one scrape of the fleet.
std::int64_t samplesPerScrape() {
    metrics::SampleSink samples;
    panosCollector(panorama()).emitSamples(inventoryCopy(), healthCopy(), samples);
    return static_cast<std::int64_t>(samples.size());
}

void BM_EmitSamples(benchmark::State& state) {
    const panosCollector collector(panorama());
    const auto inventory = inventoryCopy();
    const auto health = healthCopy();
    for (auto _ : state) {
        metrics::SampleSink samples;
        collector.emitSamples(inventory, health, samples);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(state.iterations() * samplesPerScrape());
}

void BM_AssembleFamilies(benchmark::State& state) {
    const panosCollector collector(panorama());
    metrics::SampleSink samples;
    collector.emitSamples(inventoryCopy(), healthCopy(), samples);
    for (auto _ : state) {
        state.PauseTiming();
        metrics::Gathered gathered;
        gathered.sinks = {samples};
        state.ResumeTiming();
        metrics::assembleFamilies(gathered);
        if (!gathered.errors.empty()) state.SkipWithError(gathered.errors.front().c_str());
        benchmark::DoNotOptimize(gathered.families.data());
        state.PauseTiming();  // freeing the gathered result is not part of the work measured
        gathered = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * samplesPerScrape());
}

// What a scrape does between the two answers and the encoder, freeing included.
void BM_EmitAndAssemble(benchmark::State& state) {
    const panosCollector collector(panorama());
    const auto inventory = inventoryCopy();
    const auto health = healthCopy();
    for (auto _ : state) {
        metrics::Gathered gathered;
        collector.emitSamples(inventory, health, gathered.sinks.emplace_back());
        metrics::assembleFamilies(gathered);
        benchmark::DoNotOptimize(gathered.families.data());
    }
    state.SetItemsProcessed(state.iterations() * samplesPerScrape());
}

BENCHMARK(BM_EmitSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleFamilies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitAndAssemble)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays in the process, so that every iteration measures the work and not the
    // page faults of memory that malloc handed back to the system after the previous one
    // (which depends on malloc's trimming and on the kernel; scripts/bench's whole-process run
    // shows that cost as the system time of real scrapes).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fleet();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
