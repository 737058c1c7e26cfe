// install_plugin of a local plugin of 5,000 files (100 MB in all), against `cp -r` of the same
// folder, from one run (the ratio is reported).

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
        std::printf("\n%s: cp -r %.1f ms; install_plugin %.1f ms (%.2fx)\n", installed ? "installed" : "failed",
                    theirs * 1e3, ours * 1e3, ours / theirs);
        fs::remove_all(root);
    }
}

}  // namespace

BENCHMARK(PluginInstall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
