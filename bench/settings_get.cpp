// Reading the settings from a realistic file (200 favorites, 100 groups, 14 keybindings,
// members the store does not know), against a bare nlohmann parse of the same bytes in the same
// run. The file read and the checks of every key should cost at most about as much again.

#include "core/settings.hpp"
#include "core/store.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

kavra::Json realistic_settings()
{
    kavra::Json out = kavra::Settings::to_json(kavra::AppSettings{});
    for (int i = 0; i < 200; ++i)
        out["favorites"].push_back("provider-" + std::to_string(i % 7) + "/model-" + std::to_string(i));
    for (int i = 0; i < 100; ++i)
        out["groups"].push_back({{"color", "blue"}, {"id", "group-" + std::to_string(i)}, {"name", "Группа " + std::to_string(i)}});
    for (auto id : kavra::keybinding_command_ids)
        out["keybindings"][std::string(id)] = "CmdOrCtrl+Shift+" + std::string(1, static_cast<char>('A' + id.size()));
    out["windowLayout"] = {{"panes", {1, 2, 3}}, {"split", 0.4}};
    out["legacyFlag"] = true;
    return out;
}

void BM_SettingsGet(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "kavra-bench-settings-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    fs::path dir = pattern;
    kavra::Settings settings(dir / "settings.json");
    if (!kavra::write_pretty_json(settings.path(), realistic_settings()))
        std::abort();
    std::string bytes = kavra::dump_pretty(realistic_settings()) + "\n";

    double store_seconds = 0;
    double parse_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto record = settings.get();
        store_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(record);

        start = Clock::now();
        auto parsed = nlohmann::json::parse(bytes, nullptr, false);
        parse_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["ratio_vs_nlohmann_parse"] = store_seconds / parse_seconds;
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
