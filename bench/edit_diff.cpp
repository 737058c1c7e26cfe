// The change summary of the file tools (edit_diff: Myers under a cost bound, unified text cut
// at 3,000 lines) against GNU `diff -u` on the same two files, from one run:
//   a 50,000-line source file with ten scattered one-line changes, aim at most 2x;
//   a 20 MiB file replaced by unrelated text, where the cost bound reports the middle as one
//   replaced block; the ratio is reported and the call must stay well under a second.
// diff runs as a child process, so its figure includes starting it; ours reads nothing from
// disk (the tool holds both texts in memory already).
// A smoke run compares 500 lines and 64 KiB.

#include "agent/tools/files/edit_diff.hpp"
#include "agent/tools/files/prepared_write.hpp"
#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace kavra::bench::edit_diff {

namespace fs = std::filesystem;

std::string source_file(int lines, unsigned seed)
{
    std::string out;
    unsigned state = seed;
    for (int i = 0; i < lines; ++i) {
        state = state * 1103515245u + 12345u;
        out += "    const auto value_" + std::to_string(i) + " = compute(" + std::to_string(state % 100000)
               + ", \"поле\");\n";
    }
    return out;
}

void compare(const char* label, const fs::path& dir, const std::string& before, const std::string& after, int reps,
             const char* aim)
{
    const fs::path a = dir / "before.txt";
    const fs::path b = dir / "after.txt";
    if (!kavra::write_atomic(a, before) || !kavra::write_atomic(b, after))
        std::abort();
    const std::string diff_cmd = "LC_ALL=C diff -u '" + a.string() + "' '" + b.string() + "' > /dev/null";
    run_shell(diff_cmd);  // warm the page cache

    kavra::agent::PreparedWrite write;
    write.path = b;
    write.previous = before;
    write.content = after;
    kavra::Json meta;
    const double ours = seconds_of([&] { meta = kavra::agent::edit_diff(write); }, reps);
    const double theirs = seconds_of([&] { run_shell(diff_cmd); }, reps);
    std::printf("%s: diff -u %.1f ms; edit_diff %.1f ms (%.2fx, %s); +%llu -%llu, clipped %s\n", label, theirs * 1e3,
                ours * 1e3, ours / theirs, aim, meta["added"].get<unsigned long long>(),
                meta["removed"].get<unsigned long long>(), meta["clipped"].get<bool>() ? "yes" : "no");
}

void DiffFigures(benchmark::State& state)
{
    for (auto _ : state) {
        const fs::path dir = fs::temp_directory_path() / ("kavra-bench-diff-" + kavra::random_id());
        fs::create_directories(dir);

        const int lines = full_or_smoke(50000, 500);
        const std::string before = source_file(lines, 1);
        std::string after = before;
        for (int k = 0; k < 10; ++k) {
            const std::string needle = "value_" + std::to_string(lines / 20 + k * (lines * 49 / 500)) + " =";
            const auto at = after.find(needle);
            after.replace(at, needle.size(), "renamed_" + std::to_string(k) + " =");
        }
        std::printf("\n");
        compare("50,000 lines, ten changes", dir, before, after, 5, "aim at most 2x");

        std::string big_before;
        std::string big_after;
        for (int i = 0; big_before.size() < full_or_smoke<std::size_t>(20u * 1024 * 1024, 64 * 1024); ++i) {
            big_before += "old line number " + std::to_string(i) + " with some text\n";
            big_after += "совсем другая строка " + std::to_string(i * 7) + "\n";
        }
        compare("20 MiB rewritten", dir, big_before, big_after, 3, "reported");
        fs::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("DiffFigures", DiffFigures)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::edit_diff
