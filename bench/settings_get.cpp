// Reading the settings from a realistic file (200 favorites, 100 groups, 14 keybindings,
// members the store does not know), against a bare nlohmann parse of the same bytes in the same
// run. The file read and the checks of every key should cost at most about as much again.

#include "core/settings.hpp"
#include "core/store.hpp"
#include "support/bench_support.hpp"
#include "support/settings_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using kavra::bench::Clock;
using kavra::bench::realistic_settings;
namespace fs = std::filesystem;

void BM_SettingsGet(benchmark::State& state)
{
    fs::path dir = kavra::bench::scratch_folder("kavra-bench-settings");
    kavra::Settings settings(dir / "settings.json");
    if (!kavra::write_pretty_json(settings.path(), realistic_settings()))
        std::abort();
    std::string bytes = kavra::dump_pretty(realistic_settings()) + "\n";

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
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
