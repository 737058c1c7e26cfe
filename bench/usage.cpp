// local_usage through the real dispatcher over the chat-store benchmark's folder (KAVRA_BENCH_CHATS
// chats, 10,000 when unset), against `LC_ALL=C grep -rc '"role":"assistant"'` over the same
// folder after the same warm-up: both read every chat file in full. Aim at most 3x. A smoke run
// reads 20 chats.

#include "chats/records.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/chat_fixture.hpp"
#include "support/dispatcher_driver.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kavra::bench::usage {

namespace fs = std::filesystem;

void UsageFigures(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const char* env = std::getenv("KAVRA_BENCH_CHATS");
    const int count = env ? std::max(1, std::atoi(env)) : full_or_smoke(10'000, 20);
    const fs::path home = kavra::bench::scratch_folder("kavra-bench-usage");
    const fs::path chats = home / "chats";
    fs::create_directories(chats);
    for (int i = 0; i < count; ++i) {
        const std::string id = "chat-" + std::to_string(i);
        std::ofstream(chats / (id + ".jsonl"), std::ios::binary)
            << kavra::chats::chat_file_bytes(kavra::bench::make_chat(id, i, 6, false, 0));
    }

    kavra::bench::DispatcherDriver driver(home);
    const kavra::Json args = {{"days", 365}};
    const std::string grep_cmd = "LC_ALL=C grep -rc '\"role\":\"assistant\"' '" + chats.string() + "' > /dev/null";
    // Warm-up: the page cache holds every file for both.
    driver.invoke("local_usage", args);
    kavra::bench::run_shell(grep_cmd);

    std::string report;
    const double usage_s = kavra::bench::seconds_of([&] { report = driver.invoke("local_usage", args); }, 3);
    const double grep_s = kavra::bench::seconds_of([&] { kavra::bench::run_shell(grep_cmd); }, 3);
    std::printf("local_usage over %d chats: %.1f ms; grep -rc: %.1f ms; ratio %.2f (aim <= 3)\n", count,
                usage_s * 1000, grep_s * 1000, usage_s / grep_s);
    std::printf("report head: %.80s\n", report.c_str());
    state.counters["ratio_vs_grep"] = usage_s / grep_s;
    fs::remove_all(home);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("UsageFigures", UsageFigures)->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::usage
