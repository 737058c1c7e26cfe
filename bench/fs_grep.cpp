// The files panel's text search for a rare literal against `rg -i -F` (on every CPU it may use)
// and `rg -i -F -j1` on the same warm tree in the same run: aim at most 1.5x rg's wall time.
// Two trees: 50,000 generated text files (about 500 MB; some over 2 MiB, some binary), and the
// Linux kernel tree (bench/kernel_tree.sh). The hit counts are printed side by side (rg also
// searches the files over 2 MiB, which the panel passes over).
// A smoke run searches 100 generated files and the stand-in tree.

#include "workspace/files/file_search.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/kernel_tree.hpp"

namespace kavra::bench::fs_grep {

namespace fs = std::filesystem;

std::string text_of(std::size_t bytes, unsigned seed)
{
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "return ", "value ", "struct ", "self ",
                                  "Значение ", "\n", "if (x) {\n", "}\n", "count += 1;\n"};
    std::string text;
    text.reserve(bytes + 16);
    unsigned state = seed * 2654435761u + 1;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % (sizeof(words) / sizeof(words[0]))];
    }
    return text;
}

fs::path make_tree()
{
    fs::path root = scratch_folder("kavra-bench-fs-grep");
    std::size_t total = 0;
    const unsigned files = full_or_smoke(50000u, 100u);
    for (unsigned i = 0; i < files; ++i) {
        fs::path dir = root / ("d" + std::to_string(i / 500)) / ("s" + std::to_string(i % 10));
        fs::create_directories(dir);
        std::size_t size = 2000 + (i * 7919u) % 16000;
        if (i % 2500 == 7)
            size = 2 * 1024 * 1024 + 4096;
        std::string text = text_of(size, i);
        if (i % 997 == 0)
            text.insert(text.size() / 2, "\nthe ZebraQuokka marker\n");
        if (i % 400 == 3)
            text[100] = '\0';
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << text;
        total += text.size();
    }
    std::printf("\ntree: %u files, %.0f MB\n", files, static_cast<double>(total) / 1e6);
    return root;
}

// One comparison over `root`, printed on one line.
void compare(const fs::path& root, const char* query)
{
    std::size_t hits = 0;
    const double ours = seconds_of([&] { hits = kavra::workspace::files::grep_local(root.string(), query).size(); }, 3);
    const std::string peer = std::string("rg -i -F -e ") + query + " '" + root.string() + "' > /dev/null";
    const double rg = seconds_of([&] { run_shell(peer); }, 3);
    const std::string one_thread = std::string("rg -i -F -j1 -e ") + query + " '" + root.string() + "' > /dev/null";
    const double rg_j1 = seconds_of([&] { run_shell(one_thread); }, 3);
    std::printf("%s: rg -i -F %.0f ms; rg -i -F -j1 %.0f ms; fs_grep %.0f ms (%zu hits) — %.2fx rg (aim at most "
                "1.5x), %.2fx rg -j1\n",
                root.filename().c_str(), rg * 1e3, rg_j1 * 1e3, ours * 1e3, hits, ours / rg, ours / rg_j1);
}

void FsGrepAgainstRipgrep(benchmark::State& state)
{
    const fs::path root = make_tree();
    for (auto _ : state)
        compare(root, "zebraquokka");
    fs::remove_all(root);
}

void FsGrepKernelTree(benchmark::State& state)
{
    const auto tree = kernel_tree();
    for (auto _ : state)
        if (tree)
            compare(*tree, "zebraquokka");
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("FsGrepAgainstRipgrep", FsGrepAgainstRipgrep)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FsGrepKernelTree", FsGrepKernelTree)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::fs_grep
