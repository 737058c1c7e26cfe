// Fitting one request copy to the context budget: a 40 MB working conversation of 500 blocks
// (250 calls and their results, every tenth result a screenshot) is copied, shrunk to the
// default budget and stripped of images for a model without vision. The peer in the same run
// is one compact dump of the same copy, the floor of measuring it at all. Aim: at most 1.5x.
// A smoke run copies 20 blocks of 4 KB.

#include "agent/runtime/request_copy.hpp"
#include "core/json.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace kavra::bench::context_shrink {

std::vector<kavra::llm::ChatMessage> working_copy()
{
    std::vector<kavra::llm::ChatMessage> out;
    out.push_back({"user", "Разбери логи сборки и почини тесты.", {}, {}});
    kavra::llm::ChatMessage answer{"assistant", "", {}, {}};
    for (int i = 0; i < full_or_smoke(250, 10); ++i) {
        const std::string id = "toolu_" + std::to_string(i);
        answer.blocks.push_back(Json{{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                     {"input", {{"file_path", "/src/file" + std::to_string(i) + ".log"}}}});
        // 160 KB of mixed text, Cyrillic and characters JSON escapes.
        const std::size_t text_bytes = full_or_smoke<std::size_t>(160 * 1024, 4 * 1024);
        std::string text;
        text.reserve(text_bytes);
        while (text.size() < text_bytes)
            text += "строка журнала \"build\"\tok: step passed\n";
        Json result{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(text)},
                    {"meta", {{"lines", 4000}, {"path", "/src/file.log"}}}};
        if (i % 10 == 0)
            result["image"] = Json{{"path", "/att/screen.jpg"}, {"name", "screen.jpg"}, {"mime", "image/jpeg"}};
        answer.blocks.push_back(std::move(result));
    }
    out.push_back(std::move(answer));
    return out;
}

void ContextShrink(benchmark::State& state)
{
    const auto working = working_copy();
    const std::uint64_t budget = kavra::agent::context_budget_bytes(128000);
    Json as_json = Json::array();
    for (const auto& block : working.back().blocks)
        as_json.push_back(block);

    double shrink_seconds = 0;
    double dump_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto copy = working;
        kavra::agent::shrink_old_results(copy, budget);
        kavra::agent::drop_images_without_vision(copy, false);
        shrink_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(copy);

        start = Clock::now();
        std::string dumped = kavra::dump_compact(as_json);
        dump_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(dumped);
    }
    state.counters["copy_mib"] = static_cast<double>(kavra::agent::conversation_size_bytes(working)) / (1024.0 * 1024.0);
    state.counters["ratio_vs_dump"] = shrink_seconds / dump_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ContextShrink", ContextShrink)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::context_shrink
