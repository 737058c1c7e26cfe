// Glob "**/*.c" over the Linux kernel tree (bench/kernel_tree.sh) against `fdfind -t f -e c`
// (fd-find from Debian) on the same warm tree, from one run: aim at most 1.5x fd's wall time.
// The number of files is checked against fd's.
// A smoke run globs a stand-in tree of a few files.

#include "agent/tools/search/glob_tool.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/kernel_tree.hpp"

namespace kavra::bench::glob {

void GlobAgainstFd(benchmark::State& state)
{
    const auto tree = kernel_tree();
    for (auto _ : state) {
        if (!tree)
            continue;
        std::uint64_t ours_files = 0;
        const double ours = seconds_of(
            [&] {
                auto result = kavra::agent::glob_tool("**/*.c", *tree);
                if (!result)
                    std::abort();
                ours_files = result->meta.value("count", std::uint64_t{0});
            },
            3);
        std::size_t fd_files = 0;
        const std::string peer = "fdfind -t f -e c . " + quoted(tree->string());
        const double theirs = seconds_of([&] { fd_files = line_count(command_output(peer)); }, 3);
        std::printf("\n**/*.c: fdfind %.0f ms (%zu files); Glob %.0f ms (%llu files) — %.2fx, aim at most 1.5x; "
                    "files %s\n",
                    theirs * 1e3, fd_files, ours * 1e3, static_cast<unsigned long long>(ours_files), ours / theirs,
                    fd_files == ours_files ? "equal" : "DIFFER");
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("GlobAgainstFd", GlobAgainstFd)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::glob
