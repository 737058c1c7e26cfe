// A background task that prints 200 MB (`yes | head -c 200M`), read with TaskOutput polls until
// it ends, against `cat` of an equal file to /dev/null, from one run (the ratio is reported).
// Also reported: what trimming the task's log costs per megabyte of output (chunks of 16 KiB
// pushed into a task whose log is cut at 1,000,000 bytes to its last 500,000).
// A smoke run prints 1 MB.

#include "agent/tools/shell/bash_tool.hpp"
#include "core/runtime.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavra::bench::shell_background {

namespace fs = std::filesystem;
namespace shell = kavra::agent::shell;

const std::uint64_t total_bytes = full_or_smoke<std::uint64_t>(200ull * 1024 * 1024, 1024 * 1024);
// The command printing them.
const std::string printing = "yes | head -c " + std::to_string(total_bytes);

kavra::agent::ToolOutcome call(kavra::Runtime& runtime, boost::asio::awaitable<kavra::agent::ToolOutcome> op)
{
    return boost::asio::co_spawn(runtime.executor(), std::move(op), boost::asio::use_future).get();
}

void ShellBackgroundFigures(benchmark::State& state)
{
    for (auto _ : state) {
        kavra::Runtime runtime(kavra::Runtime::Threads{2, 1});
        const fs::path dir = fs::temp_directory_path() / "kavra-bench-shell-background";
        fs::create_directories(dir);
        const fs::path file = dir / "yes.txt";
        if (std::system((printing + " > '" + file.string() + "'").c_str()) != 0)
            std::abort();
        const std::string peer = "cat '" + file.string() + "' > /dev/null";
        (void)std::system(peer.c_str());  // warm the page cache
        const auto peer_start = Clock::now();
        (void)std::system(peer.c_str());
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        shell::ShellToolContext context;
        context.executor = runtime.executor();
        context.target.where = shell::LocalExec{dir};
        context.tasks = std::make_shared<shell::BackgroundTasks>();
        const auto start = Clock::now();
        const auto started =
            call(runtime, shell::bash_tool(context, kavra::Json{{"command", printing}, {"run_in_background", true}}));
        const std::string id = started.meta["background"].get<std::string>();
        std::uint64_t polls = 0;
        std::uint64_t read_bytes = 0;
        for (;;) {
            const auto read = call(runtime, shell::task_output_tool(context, kavra::Json{{"task_id", id}, {"wait_seconds", 1}}));
            ++polls;
            read_bytes += read.meta["output"].get<std::string>().size();
            if (!read.meta["running"].get<bool>())
                break;
        }
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        const double megabytes = static_cast<double>(total_bytes) / (1024 * 1024);
        std::printf("\n%.0f MB: cat to /dev/null %.0f ms; background task read by TaskOutput %.0f ms (%.2fx); "
                    "%llu polls read %llu bytes (the rest was trimmed before it was read)\n",
                    megabytes, theirs * 1e3, ours * 1e3, ours / theirs, static_cast<unsigned long long>(polls),
                    static_cast<unsigned long long>(read_bytes));

        // Trimming: the same bytes pushed straight into a task, 16 KiB at a time.
        shell::BackgroundTask task("bg-bench", "bench", std::make_shared<process::PidSlot>(), std::nullopt);
        shell::ShellOutputSink sink;
        const std::string chunk(16384, 'y');
        const auto push_start = Clock::now();
        for (std::uint64_t pushed = 0; pushed < total_bytes; pushed += chunk.size())
            task.push_output(sink, chunk);
        const double push = std::chrono::duration<double>(Clock::now() - push_start).count();
        std::printf("log handling with trimming: %.3f ms per MB (%.0f ms for %.0f MB)\n", push * 1e3 / megabytes,
                    push * 1e3, megabytes);
        fs::remove_all(dir);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ShellBackgroundFigures", ShellBackgroundFigures)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::shell_background
