// 200 PreToolUse runs of the hook `true` through `run_hook`, against a plain posix_spawn and
// waitpid loop starting `/bin/bash --noprofile --norc -c true` 200 times, from one run (the
// ratio is reported).
// A smoke run starts each twice.

#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "agent/runtime/run_hook.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

// Times two ways of starting the same shell command one after another and prints their ratio. The
// peer loop spawns bash directly and reaps it, while the other hands a coroutine to the runtime
// and blocks on its future, so in both loops one run ends before the next begins. The entry object
// passes run to the bench program, and run registers the benchmark.
extern char** environ;

namespace kavra::bench::hooks {

// Both loops use this count, so their total times can be divided without scaling.
const int runs = full_or_smoke(200, 2);

void HookRuns(benchmark::State& state)
{
    for (auto _ : state) {
        const auto peer_start = Clock::now();
        for (int i = 0; i < runs; ++i) {
            // posix_spawn takes an array of char*, so the arguments are writable arrays rather
            // than literals, and the null pointer ends the list.
            char bash[] = "/bin/bash";
            char noprofile[] = "--noprofile";
            char norc[] = "--norc";
            char c[] = "-c";
            char command[] = "true";
            char* argv[] = {bash, noprofile, norc, c, command, nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ) != 0)
                std::abort();
            // Waiting here puts bash's whole life into the measured time and leaves no zombie
            // behind.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        // Built between the two timed spans, so its construction counts for neither side.
        kavra::Runtime runtime(kavra::Runtime::Threads{2, 1});
        kavra::ext::HookEntry entry;
        entry.event = "PreToolUse";
        entry.command = "true";
        const kavra::Json input = kavra::agent::hook_input_json(
            "PreToolUse", "c1", std::filesystem::temp_directory_path().string(),
            kavra::Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "echo hi"}}}});
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i)
            (void)boost::asio::co_spawn(runtime.executor(),
                                        kavra::agent::run_hook({entry}, input, std::filesystem::temp_directory_path(),
                                                             kavra::Timing::defaults()),
                                        boost::asio::use_future)
                .get();
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        // With 400 ms for the peer and 500 ms for run_hook this prints 1.25x.
        std::printf("\n%d hooks `true`: posix_spawn + waitpid %.0f ms; run_hook %.0f ms (%.2fx)\n", runs, theirs * 1e3,
                    ours * 1e3, ours / theirs);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("HookRuns", HookRuns)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::hooks
