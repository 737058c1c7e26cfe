// One million next_run calls over mixed schedules in Europe/Berlin time, against one million
// localtime_r calls in the same run (each next_run needs a handful of them). Aim: at most 10
// times the peer.
// A smoke run makes a thousand calls of each.

#include "background/automations_schedule.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <vector>

namespace kavra::bench::next_run {

namespace bg = kavra::background;

void BM_NextRun(benchmark::State& state)
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const std::vector<bg::Schedule> schedules = {
        bg::HourlySchedule{30},           bg::DailySchedule{"09:00"},
        bg::WeekdaysSchedule{"02:30"},    bg::WeeklySchedule{3, "18:45"},
        bg::MonthlySchedule{31, "09:00"}, bg::MonthlySchedule{std::nullopt, "23:59"},
        bg::OnceSchedule{"2030-06-01T09:00"},
    };
    const int calls = full_or_smoke(1000000, 1000);
    // Instants spread over two years, across both clock changes of each.
    const std::int64_t first = 1735689600;  // 2025-01-01T00:00Z
    const std::int64_t step = 63;
    double run_seconds = 0;
    double peer_seconds = 0;
    std::int64_t sink = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            auto now = std::chrono::system_clock::time_point(std::chrono::seconds(first + i * step));
            auto next = bg::next_run(schedules[static_cast<std::size_t>(i) % schedules.size()], now);
            sink += next.value_or(0);
        }
        run_seconds += kavra::bench::seconds_since(start);

        start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            time_t t = static_cast<time_t>(first + i * step);
            struct tm local {};
            if (!localtime_r(&t, &local))
                std::abort();
            sink += local.tm_hour;
        }
        peer_seconds += kavra::bench::seconds_since(start);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ratio_vs_localtime_r"] = run_seconds / peer_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_NextRun", BM_NextRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::next_run
