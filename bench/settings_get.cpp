// Reading the settings from a realistic file (200 favorites, 100 groups, 14 keybindings,
// members the store does not know), against a bare nlohmann parse of the same bytes in the same
// run. The file read and the checks of every key should cost at most about as much again.

#include "core/settings.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/settings_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace kavra::bench::settings_get {

void BM_SettingsGet(benchmark::State& state)
{
    kavra::bench::RealisticSettingsFile file;
    auto& settings = file.settings;
    const std::string& bytes = file.bytes;

    double store_seconds = 0;
    double parse_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto record = settings.get();
        store_seconds += kavra::bench::seconds_since(start);
        benchmark::DoNotOptimize(record);

        start = Clock::now();
        auto parsed = nlohmann::json::parse(bytes, nullptr, false);
        parse_seconds += kavra::bench::seconds_since(start);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["ratio_vs_nlohmann_parse"] = store_seconds / parse_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_SettingsGet", BM_SettingsGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::settings_get
