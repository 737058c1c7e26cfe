// install_plugin of a local plugin of 5,000 files (100 MB in all), against `cp -r` of the same
// folder, in the same run. Aim: at most 1.5x.
// A smoke run installs 10 files, once.

#include "ext/plugins/install.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavra::bench::plugin_install {

namespace fs = std::filesystem;

double cp_seconds(const fs::path& source, const fs::path& target)
{
    fs::remove_all(target);
    const std::string peer = "cp -r '" + source.string() + "' '" + target.string() + "'";
    const auto start = Clock::now();
    if (std::system(peer.c_str()) != 0)
        std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double install_seconds(const fs::path& home, const fs::path& source)
{
    // A fresh home each round, so every install writes the whole plugin.
    fs::remove_all(home);
    const kavra::ext::CloneLimits limits{std::chrono::minutes(10), std::chrono::hours(1)};
    // An install takes only what a preview showed; the preview is not part of the figure.
    auto preview = kavra::ext::preview_plugin_source(home, source.string(), limits);
    if (!preview || preview->plugins.empty()) {
        std::fprintf(stderr, "preview_plugin_source failed\n");
        std::exit(1);
    }
    const std::string fingerprint = preview->plugins.front().fingerprint;
    const auto start = Clock::now();
    auto installed = kavra::ext::install_plugin(home, source.string(), ".", fingerprint, limits);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!installed) {
        std::fprintf(stderr, "install_plugin failed: %s\n", installed.error().message.c_str());
        std::exit(1);
    }
    return seconds;
}

// One plugin folder serves every round; the rounds alternate which side goes first, since the
// second copy of a round meets a page cache and a disk the first one has just used.
void PluginInstall(benchmark::State& state)
{
    const fs::path root = fs::temp_directory_path() / "kavra-bench-plugin";
    fs::remove_all(root);
    const fs::path source = root / "source";
    const std::string block(20000, 'x');
    for (int i = 0; i < full_or_smoke(5000, 10); ++i) {
        const fs::path file = source / "skills" / ("s" + std::to_string(i / 50)) / ("f" + std::to_string(i));
        fs::create_directories(file.parent_path());
        std::ofstream(file) << block;
    }
    double ours = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            theirs += cp_seconds(source, root / "copy");
            ours += install_seconds(root / "home", source);
        } else {
            ours += install_seconds(root / "home", source);
            theirs += cp_seconds(source, root / "copy");
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_cp"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_cp"] = theirs / rounds * 1e3;
    fs::remove_all(root);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("PluginInstall", PluginInstall)
        ->Iterations(full_or_smoke(4, 1))->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::plugin_install
