// Grep in file-list mode over the Linux kernel tree (bench/kernel_tree.sh), for a literal and
// for a Unicode-class pattern, with a head_limit that never stops the walk, against `rg -l` with
// the same pattern on the same warm tree, from one run: aim at most 1.5x rg's wall time. The
// number of files found is checked against rg's.
// A smoke run searches a stand-in tree of a few files.

#include "agent/tools/search/grep_tool.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/kernel_tree.hpp"

namespace kavra::bench::grep {

void GrepAgainstRipgrep(benchmark::State& state)
{
    const auto tree = kernel_tree();
    for (auto _ : state) {
        if (!tree)
            continue;
        for (const char* pattern : {"MODULE_AUTHOR", R"(\w+_irqsave\b)"}) {
            const kavra::Json input{{"pattern", pattern}, {"head_limit", 100'000'000}};
            std::uint64_t ours_files = 0;
            const double ours = seconds_of(
                [&] {
                    auto result = kavra::agent::grep_tool(input, *tree);
                    if (!result)
                        std::abort();
                    ours_files = result->meta.value("files", std::uint64_t{0});
                },
                3);
            std::size_t rg_files = 0;
            const std::string peer = "rg -l -e " + quoted(pattern) + " -- " + quoted(tree->string());
            const double theirs = seconds_of([&] { rg_files = line_count(command_output(peer)); }, 3);
            std::printf("\n%s: rg -l %.0f ms (%zu files); Grep %.0f ms (%llu files) — %.2fx, aim at most 1.5x; "
                        "files %s\n",
                        pattern, theirs * 1e3, rg_files, ours * 1e3, static_cast<unsigned long long>(ours_files),
                        ours / theirs, rg_files == ours_files ? "equal" : "DIFFER");
        }
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("GrepAgainstRipgrep", GrepAgainstRipgrep)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::grep
