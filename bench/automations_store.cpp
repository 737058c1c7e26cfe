// Load and save of an automations store of 1,000 tasks with 50 runs each, against reading the
// same file, parse_json, dump_pretty and write_atomic of the same bytes (the work no typed
// store can avoid) in the same run. Aim: at most 1.5 times the floor. A smoke run keeps 10 tasks
// of 50 runs and loads and saves them once.

#include "background/automations_store.hpp"
#include "core/json.hpp"
#include "core/store.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace kavra::bench::automations_store {

namespace bg = kavra::background;

// The load check in the benchmark compares against this same count, so the fixture and the check
// cannot drift apart.
const int task_count = full_or_smoke(1000, 10);

// Every field is derived from the task index and no clock or random source is read, so each run of
// the benchmark stores the same tasks. The Cyrillic titles and prompts put multi-byte UTF-8 text
// through both the store and the peer.
std::vector<bg::AutomationTask> make_tasks()
{
    std::vector<bg::AutomationTask> tasks;
    for (int i = 0; i < task_count; ++i) {
        bg::AutomationTask task;
        task.id = "task-" + std::to_string(i);
        task.title = "Ежедневный отчёт " + std::to_string(i);
        task.prompt = "Собери отчёт по проекту и пришли краткое резюме изменений за день";
        task.cwd = "/home/user/projects/p" + std::to_string(i % 17);
        task.provider_id = "anthropic";
        task.model = "claude-model";
        task.mode = "default";
        // Both schedule alternatives occur in the file: tasks 0, 3, 6 and so on are monthly and
        // the others weekly. The weekly number stays within 1 to 7, for example task 8 gets 8 % 7
        // + 1 = 2.
        if (i % 3 == 0)
            task.schedule = bg::MonthlySchedule{std::nullopt, "09:00"};
        else
            task.schedule = bg::WeeklySchedule{static_cast<std::uint32_t>(i % 7 + 1), "10:30"};
        task.enabled = i % 2 == 0;
        if (i % 5 == 0)
            task.max_runs = 100;
        // Runs go from newest to oldest, 3600 apart, so the last one starts at 1700000000 - 49 *
        // 3600 = 1699823600. Multiplying the task index by 50 keeps chat ids unique across tasks:
        // run 3 of task 2 is chat103.
        for (int r = 0; r < 50; ++r) {
            bg::AutomationRun run{1700000000 - r * 3600, "chat" + std::to_string(i * 50 + r), bg::RunStatus::done,
                                  std::nullopt, 12345};
            // Runs 0, 10, 20, 30 and 40 fail, so 5 of the 50 carry an error text and the rest
            // leave it empty.
            if (r % 10 == 0) {
                run.status = bg::RunStatus::error;
                run.error = "провайдер не ответил";
            }
            task.runs.push_back(std::move(run));
        }
        // One hour after the newest run. The run count below repeats the loop's bound of 50 and
        // has to change together with it.
        task.next_run = 1700003600;
        task.run_count = 50;
        tasks.push_back(std::move(task));
    }
    return tasks;
}

void BM_AutomationsStore(benchmark::State& state)
{
    auto home = kavra::bench::scratch_folder("bench-automations");
    auto path = home / "automations.json";
    auto peer = home / "peer.json";
    {
        // Writes the file that the first load reads. The inner block ends the seeding store and
        // its lock before any clock starts.
        bg::Automations seed(path, {make_tasks(), std::nullopt});
        auto held = seed.lock();
        if (!seed.save(held))
            std::abort();
    }
    double load_seconds = 0;
    double save_seconds = 0;
    double parse_seconds = 0;
    double dump_seconds = 0;
    // Registration fixes this loop at one iteration; the repetition is the inner loop, ten rounds
    // in a full run, whose times are summed. The store and the parsed tree are destroyed at the
    // end of a round, after the last clock reading, so freeing them is in no figure.
    for (auto _ : state) {
        for (int i = 0; i < full_or_smoke(10, 1); ++i) {
            auto start = Clock::now();
            bg::Automations store(path, bg::Automations::load(path, std::chrono::system_clock::now()));
            load_seconds += kavra::bench::seconds_since(start);
            start = Clock::now();
            {
                // One lock covers the size check and the save, and its block ends before the clock
                // is read, so taking and releasing it count as save time. A load that lost tasks
                // aborts here instead of giving a flattering figure.
                auto held = store.lock();
                if (store.record(held).tasks.size() != static_cast<std::size_t>(task_count) || !store.save(held))
                    std::abort();
            }
            save_seconds += kavra::bench::seconds_since(start);

            // The peer reads the file the store has just saved, so both sides handle the same
            // content.
            start = Clock::now();
            auto text = kavra::read_text_file(path);
            auto parsed = kavra::parse_json(*text);
            if (!parsed)
                std::abort();
            parse_seconds += kavra::bench::seconds_since(start);
            start = Clock::now();
            std::string out = kavra::dump_pretty(*parsed) + "\n";
            // The peer writes to its own file, which leaves the store's file as the store saved it
            // for the next round's load.
            if (!kavra::write_atomic(peer, out))
                std::abort();
            dump_seconds += kavra::bench::seconds_since(start);
        }
    }
    // Both sums cover the same rounds, so the round count cancels out: 30 + 20 ms against 25 + 15
    // ms gives 1.25.
    state.counters["ratio_vs_parse_dump"] = (load_seconds + save_seconds) / (parse_seconds + dump_seconds);
    state.counters["load_vs_parse"] = load_seconds / parse_seconds;
    state.counters["save_vs_dump"] = save_seconds / dump_seconds;
    std::filesystem::remove_all(home);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_AutomationsStore", BM_AutomationsStore)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::automations_store
