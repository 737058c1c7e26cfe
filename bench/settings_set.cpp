// Setting one key on a realistic settings file (200 favorites, 100 groups, 14 keybindings,
// members the store does not know), against a bare write_atomic of the same bytes in the same
// run. The flush to disk should dominate: the uncached read and the checks should add little.

#include "core/settings.hpp"
#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/settings_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace kavra::bench::settings_set {

void BM_SettingsSetOneKey(benchmark::State& state)
{
    kavra::bench::RealisticSettingsFile file;
    auto& settings = file.settings;
    const std::string& bytes = file.bytes;

    double store_seconds = 0;
    double bare_seconds = 0;
    bool dark = false;
    for (auto _ : state) {
        dark = !dark;
        auto start = Clock::now();
        auto updated = settings.update(kavra::Json{{"theme", dark ? "dark" : "light"}});
        store_seconds += kavra::bench::seconds_since(start);
        if (!updated)
            std::abort();

        start = Clock::now();
        if (!kavra::write_atomic(file.dir / "bare.json", bytes))
            std::abort();
        bare_seconds += kavra::bench::seconds_since(start);
    }
    state.counters["ratio_vs_write_atomic"] = store_seconds / bare_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_SettingsSetOneKey", BM_SettingsSetOneKey)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::settings_set
