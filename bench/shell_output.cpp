// A foreground Bash call that prints 200 MB (`yes | head -c 200M`) against the same pipeline
// run by bash with its output sent to /dev/null, from one run: aim at most 3x wall time. Also
// reported: the number of live `output` pieces and the growth of the process's peak memory
// during the call, which the stores bound (about 1 MB of log and live output plus the chunks in
// flight) however much the command prints.
// A smoke run prints 1 MB.

#include "agent/tools/shell/bash_tool.hpp"
#include "core/runtime.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kavra::bench::shell_output {

namespace shell = kavra::agent::shell;

const std::string pipeline = full_or_smoke<std::string>("yes | head -c 200M", "yes | head -c 1M");

long peak_kib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void ShellOutputFigures(benchmark::State& state)
{
    for (auto _ : state) {
        kavra::Runtime runtime(kavra::Runtime::Threads{2, 1});
        std::atomic<std::uint64_t> pieces{0};
        std::atomic<std::uint64_t> bytes{0};
        shell::ShellToolContext context;
        context.executor = runtime.executor();
        context.target.where = shell::LocalExec{std::filesystem::temp_directory_path()};
        context.live = [&](const std::string& text) {
            pieces.fetch_add(1);
            bytes.fetch_add(text.size());
        };

        const std::string peer = std::string("/bin/bash -c '") + pipeline + " > /dev/null'";
        const auto peer_start = Clock::now();
        if (std::system(peer.c_str()) != 0)
            std::abort();
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        const long peak_before = peak_kib();
        const auto start = Clock::now();
        auto done = boost::asio::co_spawn(runtime.executor(),
                                          shell::bash_tool(context, kavra::Json{{"command", pipeline}}),
                                          boost::asio::use_future);
        const kavra::agent::ToolOutcome outcome = done.get();
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        const long peak_after = peak_kib();

        std::printf("\n%s: bash to /dev/null %.0f ms; foreground Bash call %.0f ms (%.2fx, aim at most 3x)\n",
                    pipeline.c_str(), theirs * 1e3, ours * 1e3, ours / theirs);
        std::printf("output events %llu carrying %llu bytes; result text %zu bytes; peak memory grew by %ld KiB\n",
                    static_cast<unsigned long long>(pieces.load()), static_cast<unsigned long long>(bytes.load()),
                    outcome.text.size(), std::max(0L, peak_after - peak_before));
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ShellOutputFigures", ShellOutputFigures)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::shell_output
