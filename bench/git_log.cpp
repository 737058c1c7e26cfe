// git_log of 500 commits through the real dispatcher, against `git log` with the same arguments
// run from the shell into /dev/null, in the same run and after the same warm-up. Aim at most 1.1x.
// A smoke run logs 20 commits, once.

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/dispatcher_driver.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kavra::bench::git_log {

namespace fs = std::filesystem;

const int commit_count = full_or_smoke(500, 20);

void GitLogFigures(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const fs::path scratch = kavra::bench::scratch_folder("kavra-bench-git-log");
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const fs::path repo = scratch / "repo";
    fs::create_directories(repo);
    const fs::path stream = scratch / "stream";
    {
        std::ofstream out(stream, std::ios::binary);
        for (int i = 0; i < commit_count; ++i) {
            const std::string subject = "Change number " + std::to_string(i) + " of the history\n";
            out << "commit refs/heads/main\nauthor Author " << i % 7 << " <a@x.test> " << 1700000000 + i
                << " +0000\ncommitter B <b@x.test> " << 1700000000 + i << " +0000\ndata " << subject.size() << "\n"
                << subject << "M 100644 inline f" << i % 50 << ".txt\ndata 2\n" << i % 10 << "\n\n";
            if (i % 50 == 0)
                out << "tag v" << i << "\nfrom refs/heads/main\ntagger B <b@x.test> 1700000000 +0000\ndata 0\n\n";
        }
    }
    kavra::bench::run_shell("cd '" + repo.string() + "' && git init -q -b main && git fast-import --quiet < '"
                            + stream.string() + "' && git reset -q --hard");

    kavra::bench::DispatcherDriver driver(scratch / "home");
    const kavra::Json args = {{"repo", repo.string()}, {"limit", commit_count}};
    const std::string peer = "cd '" + repo.string() + "' && LC_ALL=C git log --date-order -n"
        + std::to_string(commit_count)
        + " '--format=%H%x1f%P%x1f%an%x1f%ct%x1f%D%x1f%s%x1e' HEAD --branches -- > /dev/null";
    std::string log = driver.invoke("git_log", args);
    kavra::bench::run_shell(peer);

    // Taken in turns, best of each: a load that comes and goes on the machine hits both alike.
    double ours_s = 1e9;
    double peer_s = 1e9;
    for (int i = 0; i < full_or_smoke(50, 1); ++i) {
        ours_s = std::min(ours_s, kavra::bench::seconds_of([&] { log = driver.invoke("git_log", args); }, 1));
        peer_s = std::min(peer_s, kavra::bench::seconds_of([&] { kavra::bench::run_shell(peer); }, 1));
    }
    std::printf("git_log of %d commits: %.2f ms; git log from the shell: %.2f ms; ratio %.2f (aim <= 1.1)\n",
                commit_count, ours_s * 1000, peer_s * 1000, ours_s / peer_s);
    std::printf("answer: %zu bytes\n", log.size());
    state.counters["ratio_vs_git"] = ours_s / peer_s;
    fs::remove_all(scratch);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("GitLogFigures", GitLogFigures)->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::git_log
