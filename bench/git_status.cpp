// git_status through the real dispatcher on a generated repository of 100,000 tracked files with
// 5,000 of them modified and 1,000 untracked files, against the same two git commands run from
// the shell into /dev/null, in the same run and after the same warm-up. Aim at most 1.1x.
// A smoke run makes 200 tracked files, 10 of them modified, and 5 untracked, and takes one turn.

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/dispatcher_driver.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kavra::bench::git_status {

namespace fs = std::filesystem;

const int tracked_files = full_or_smoke(100'000, 200);
const int modified_files = full_or_smoke(5'000, 10);
const int untracked_files = full_or_smoke(1'000, 5);

std::string file_name(int i)
{
    return "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
}

// One commit of every tracked file through fast-import, then checked out: far quicker than
// adding 100,000 files one by one.
void make_repository(const fs::path& repo)
{
    fs::create_directories(repo);
    kavra::bench::run_shell("cd '" + repo.string() + "' && git init -q -b main");
    const fs::path stream = repo.parent_path() / "stream";
    {
        std::ofstream out(stream, std::ios::binary);
        out << "commit refs/heads/main\ncommitter B <b@x.test> 1700000000 +0000\ndata 4\nbase\n";
        for (int i = 0; i < tracked_files; ++i) {
            const std::string body = "file " + std::to_string(i) + "\n";
            out << "M 100644 inline " << file_name(i) << "\ndata " << body.size() << "\n" << body << "\n";
        }
    }
    kavra::bench::run_shell("cd '" + repo.string() + "' && git fast-import --quiet < '" + stream.string()
                            + "' && git reset -q --hard");
    for (int i = 0; i < modified_files; ++i)
        std::ofstream(repo / file_name(i * (tracked_files / modified_files)), std::ios::app) << "changed\n";
    for (int i = 0; i < untracked_files; ++i)
        std::ofstream(repo / ("d" + std::to_string(i % 100)) / ("new" + std::to_string(i) + ".txt")) << "new\n";
}

void GitStatusFigures(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const fs::path scratch = kavra::bench::scratch_folder("kavra-bench-git-status");
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const fs::path repo = scratch / "repo";
    make_repository(repo);

    kavra::bench::DispatcherDriver driver(scratch / "home");
    const kavra::Json args = {{"root", repo.string()}};
    const std::string peer = "cd '" + repo.string()
        + "' && LC_ALL=C git -c core.fsmonitor=false rev-parse --show-toplevel > /dev/null"
          " && LC_ALL=C git -c core.fsmonitor=false status --porcelain=v2 --branch -z --untracked-files=all"
          " > /dev/null";
    // Warm-up: the index is refreshed and the page cache holds the tree for both.
    std::string status = driver.invoke("git_status", args);
    kavra::bench::run_shell(peer);

    // Taken in turns, best of each: a load that comes and goes on the machine hits both alike.
    double ours_s = 1e9;
    double peer_s = 1e9;
    for (int i = 0; i < full_or_smoke(7, 1); ++i) {
        ours_s = std::min(ours_s, kavra::bench::seconds_of([&] { status = driver.invoke("git_status", args); }, 1));
        peer_s = std::min(peer_s, kavra::bench::seconds_of([&] { kavra::bench::run_shell(peer); }, 1));
    }
    std::printf("git_status, %d tracked, %d modified, %d untracked: %.1f ms; git from the shell: %.1f ms; "
                "ratio %.2f (aim <= 1.1)\n",
                tracked_files, modified_files, untracked_files, ours_s * 1000, peer_s * 1000, ours_s / peer_s);
    std::printf("answer: %zu bytes\n", status.size());
    state.counters["ratio_vs_git"] = ours_s / peer_s;
    fs::remove_all(scratch);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("GitStatusFigures", GitStatusFigures)->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::git_status
