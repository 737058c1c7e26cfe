// install_plugin of a local plugin of 5,000 files (100 MB in all), against `cp -r` of the same
// folder, in the same run. Aim: at most 1.5x.

#include "ext/plugins/install.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void PluginInstall(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path root = fs::temp_directory_path() / "kavra-bench-plugin";
        fs::remove_all(root);
        const fs::path source = root / "source";
        const std::string block(20000, 'x');
        for (int i = 0; i < 5000; ++i) {
            const fs::path file = source / "skills" / ("s" + std::to_string(i / 50)) / ("f" + std::to_string(i));
            fs::create_directories(file.parent_path());
            std::ofstream(file) << block;
        }
        const std::string peer = "cp -r '" + source.string() + "' '" + (root / "copy").string() + "'";
        const auto peer_start = Clock::now();
        (void)std::system(peer.c_str());
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        const kavra::ext::CloneLimits limits{std::chrono::minutes(10), std::chrono::hours(1)};
        const auto start = Clock::now();
        auto installed = kavra::ext::install_plugin(root / "home", source.string(), ".", limits);
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        if (!installed) {
            std::fprintf(stderr, "install_plugin failed: %s\n", installed.error().message.c_str());
            std::exit(1);
        }
        state.counters["ratio_vs_cp"] = ours / theirs;
        state.counters["ms_ours"] = ours * 1e3;
        state.counters["ms_cp"] = theirs * 1e3;
        fs::remove_all(root);
    }
}

}  // namespace

BENCHMARK(PluginInstall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
