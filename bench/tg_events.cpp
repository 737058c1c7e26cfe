// The Telegram bridge's agent-event listener: 100,000 "agent" events of the kinds it does not
// forward (delta, reasoning, usage) through on_agent_event_telegram, against
// nlohmann::json::parse of the same payloads in the same run. Aim: at most 0.1x, because such
// events are never parsed.
// A smoke run sends 100 events, once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/runtime/agent_event.hpp"
#include "host/app.hpp"
#include "background/telegram_events.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

namespace kavra::bench::tg_events {

// Both sizes leave a remainder of one when divided by the three kinds: 100,000 events are 33,334
// delta, 33,333 reasoning and 33,333 usage; a smoke run has 34, 33 and 33.
const int kEvents = full_or_smoke(100000, 100);

// Runs posted work on the calling thread before post returns, so no main loop has to be pumped
// while the benchmark runs.
class InlineMainThread final : public kavra::host::MainThread {
public:
    void post(std::function<void()> work) override { work(); }
};

void TelegramEvents(benchmark::State& state)
{
    using namespace kavra;
    const std::string chat = "6f1c2a9b3d4e5f60718293a4";
    const std::string msg = "0a1b2c3d4e5f60718293a4b5";
    std::vector<std::pair<std::string, std::string>> events;
    for (int i = 0; i < kEvents; ++i) {
        switch (i % 3) {
        case 0:
            // Payloads are serialized here, ahead of the loop, so neither side's time includes
            // making them.
            events.emplace_back("delta", agent::agent_event_text(agent::ev::Delta{chat, msg, "Сейчас посмотрю файл src/main.cpp и "}));
            break;
        case 1:
            events.emplace_back("reasoning", agent::agent_event_text(agent::ev::Reasoning{chat, msg, "Нужно проверить, что тесты проходят"}));
            break;
        default:
            events.emplace_back("usage", agent::agent_event_text(agent::ev::Usage{chat, msg, 12345, 678, 13023}));
            break;
        }
    }

    Runtime runtime;
    // Declared after the runtime it is given, so it is destroyed first.
    host::App app(runtime, std::make_shared<InlineMainThread>());

    double ours = 0;
    double peer = 0;
    std::size_t sink = 0;
    for (auto _ : state) {
        // Both sides walk the same vector within one iteration, so a slow spell of the machine
        // tends to touch both.
        auto ours_start = Clock::now();
        for (const auto& [type, payload] : events)
            background::on_agent_event_telegram(app, type, payload);
        ours += seconds_since(ours_start);

        auto peer_start = Clock::now();
        // Adding up the sizes, with DoNotOptimize below, keeps the parse results in use; otherwise
        // the compiler might drop work from the peer's side.
        for (const auto& [type, payload] : events)
            sink += nlohmann::json::parse(payload).size();
        peer += seconds_since(peer_start);
    }
    benchmark::DoNotOptimize(sink);
    const double rounds = static_cast<double>(state.iterations());
    // Both totals cover the same rounds, so the ratio needs no division; the millisecond counters
    // do: 0.006 s over 3 rounds is 2 ms.
    state.counters["ratio_vs_json_parse"] = ours / peer;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_json_parse"] = peer / rounds * 1e3;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TelegramEvents", TelegramEvents)
        ->Iterations(full_or_smoke(3, 1))->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::tg_events
