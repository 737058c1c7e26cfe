// Setting one key on a realistic settings file (200 favorites, 100 groups, 14 keybindings,
// members the store does not know), against a bare write_atomic of the same bytes in the same
// run. The flush to disk should dominate: the uncached read and the checks should add little.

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

void BM_SettingsSetOneKey(benchmark::State& state)
{
    fs::path dir = kavra::bench::scratch_folder("kavra-bench-settings");
    kavra::Settings settings(dir / "settings.json");
    if (!kavra::write_pretty_json(settings.path(), realistic_settings()))
        std::abort();
    std::string bytes = kavra::dump_pretty(realistic_settings()) + "\n";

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
        if (!kavra::write_atomic(dir / "bare.json", bytes))
            std::abort();
        bare_seconds += kavra::bench::seconds_since(start);
    }
    state.counters["ratio_vs_write_atomic"] = store_seconds / bare_seconds;
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsSetOneKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
