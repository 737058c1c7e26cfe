// Setting one key on a realistic settings file (200 favorites, 100 groups, 14 keybindings,
// members the store does not know), against a bare write_atomic of the same bytes in the same
// run. The flush to disk should dominate: the uncached read and the checks should add little.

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

fs::path scratch_folder()
{
    std::string pattern = (fs::temp_directory_path() / "kavra-bench-settings-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

void BM_SettingsSetOneKey(benchmark::State& state)
{
    fs::path dir = scratch_folder();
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
        store_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!updated)
            std::abort();

        start = Clock::now();
        if (!kavra::write_atomic(dir / "bare.json", bytes))
            std::abort();
        bare_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["ratio_vs_write_atomic"] = store_seconds / bare_seconds;
    fs::remove_all(dir);
}
BENCHMARK(BM_SettingsSetOneKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
