// The files panel's name search walking a generated project of 200,000 files in 15,000 folders
// (nested .gitignore files, an ignored node_modules, hidden folders) with a query that matches
// nothing, so the whole tree is walked, against `rg --files -j1` on the same warm tree in the
// same run: aim at most 1.5x rg's wall time.
// A smoke run walks 30 folders.

#include "workspace/files/file_search.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::fs_find {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// 15,000 folders in 150 groups, 13 or 14 files each (200,000 in all); every tenth group
// ignores some of its files; node_modules and hidden folders on top.
fs::path make_tree()
{
    fs::path root = scratch_folder("kavra-bench-fs-find");
    fs::create_directories(root / ".git");
    put(root / ".gitignore", "node_modules/\n*.log\n");
    std::size_t files = 0;
    const int folders = full_or_smoke(15000, 30);
    for (int folder = 0; folder < folders; ++folder) {
        fs::path dir = root / ("group" + std::to_string(folder / 100)) / ("sub" + std::to_string(folder % 100));
        fs::create_directories(dir);
        if (folder % 1000 == 0)
            put(dir.parent_path() / ".gitignore", "skipped_*\n!skipped_keep.txt\n");
        const int count = folder < folders / 3 ? 14 : 13;
        for (int i = 0; i < count; ++i, ++files)
            put(dir / ((i % 7 == 0 ? "skipped_" : "file_") + std::to_string(i) + (i % 5 == 0 ? ".log" : ".txt")), "x");
    }
    for (int i = 0; i < full_or_smoke(2000, 20); ++i) {
        fs::create_directories(root / "node_modules" / ("pkg" + std::to_string(i / 20)));
        put(root / "node_modules" / ("pkg" + std::to_string(i / 20)) / ("m" + std::to_string(i) + ".js"), "x");
    }
    for (int i = 0; i < full_or_smoke(500, 5); ++i) {
        fs::create_directories(root / ".cache" / ("c" + std::to_string(i / 50)));
        put(root / ".cache" / ("c" + std::to_string(i / 50)) / ("h" + std::to_string(i)), "x");
    }
    std::printf("\ntree: %zu files in %d folders, plus node_modules and .cache\n", files, folders);
    return root;
}

void FsFindAgainstRipgrep(benchmark::State& state)
{
    const fs::path root = make_tree();
    for (auto _ : state) {
        std::size_t found = 1;
        const double ours = seconds_of(
            [&] { found = kavra::workspace::files::find_files_local(root.string(), "qqqq-nothing", 30).size(); }, 5);
        const std::string peer = "rg --files -j1 '" + root.string() + "' > /dev/null";
        const double theirs = seconds_of([&] { run_shell(peer); }, 5);
        std::printf("rg --files -j1 %.0f ms; fs_find %.0f ms (%zu found) — %.2fx, aim at most 1.5x\n", theirs * 1e3,
                    ours * 1e3, found, ours / theirs);
    }
    fs::remove_all(root);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("FsFindAgainstRipgrep", FsFindAgainstRipgrep)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::fs_find
