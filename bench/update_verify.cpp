// Update verification: the updater's check of a 150 MB package signed by minisign's default
// prehashed form ("ED": BLAKE2b-512 of the file, streamed), against `minisign -V -p k.pub -m pkg`
// of the same package in the same run. Aim: at most 1.2x. Both read the package from memory or
// the page cache; the updater holds it in memory because it has just downloaded it.
// KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds alternate which side goes first. A smoke
// run verifies a package of 1 MB, once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "llm/base64.hpp"
#include "site/update/minisign.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::update_verify {

namespace fs = std::filesystem;

const std::size_t package_bytes = full_or_smoke<std::size_t>(150'000'000, 1'000'000);

void UpdateVerifyPrehashed(benchmark::State& state)
{
    const fs::path folder = bench::scratch_folder("kavra-bench-update-verify");
    const std::string pkg = (folder / "pkg").string();
    {
        std::string bytes(package_bytes, '\0');
        bench::fill_noise(bytes);
        std::ofstream(pkg, std::ios::binary) << bytes;
    }
    bench::run_shell("cd '" + folder.string() + "' && minisign -G -W -p k.pub -s k.key >/dev/null && "
                     "minisign -S -s k.key -m pkg -t version:0.2.0 >/dev/null");
    const std::string key = llm::base64_encode(bench::read_file(folder / "k.pub"));
    const std::string signature = llm::base64_encode(bench::read_file(pkg + ".minisig"));
    const std::string package = bench::read_file(pkg);
    const std::string theirs_command = "minisign -V -q -p '" + (folder / "k.pub").string() + "' -m '" + pkg + "'";

    double ours = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        auto ours_once = [&] {
            ours += bench::seconds_of(
                [&] {
                    if (!site::update::verify_minisign(key, signature, package, "0.2.0")) {
                        std::fprintf(stderr, "the package did not verify\n");
                        std::exit(1);
                    }
                },
                1);
        };
        auto theirs_once = [&] { theirs += bench::seconds_of([&] { bench::run_shell(theirs_command); }, 1); };
        bench::alternate(round, ours_once, theirs_once);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_minisign"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_minisign"] = theirs / rounds * 1e3;
    fs::remove_all(folder);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("UpdateVerifyPrehashed", UpdateVerifyPrehashed)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::update_verify
