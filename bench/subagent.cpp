// A sub-agent's own cost: 20 instant steps with a fake Read arm run as a sub-agent inside an
// `Agent` call of a chat's run (the parent's call, the sub-run's parameters, host and state,
// the report and its meta, and the parent's step around it), against the same 20 steps as a
// top-level run. Both go through the real loop and the real tool-call handling in bypass
// mode. Both run on this thread alone, so each is timed by this thread's CPU clock: the
// ratio stays steady on a busy machine. Aim: at most 1.1x.
// A smoke run takes 2 steps.

#include "agent/runtime/handle_tool_call.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "core/url.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <time.h>

#include <deque>
#include <string>
#include <variant>

namespace kavra::bench::subagent {

namespace asio = boost::asio;
using namespace kavra;
using namespace kavra::agent;

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const int steps = full_or_smoke(20, 2);

struct ReadTurn {};
struct AgentTurn {};
struct TextTurn {};
using Turn = std::variant<ReadTurn, AgentTurn, TextTurn>;

// Answers each call at once with the next queued turn.
class QueueModel final : public ModelCall {
public:
    std::deque<Turn> turns;

    asio::awaitable<void> stream(ModelRequest, StreamSink sink) override
    {
        const Turn turn = turns.front();
        turns.pop_front();
        const std::string id = "t" + std::to_string(++calls_);
        if (std::holds_alternative<ReadTurn>(turn)) {
            sink(llm::event::ToolUse{id, "Read", Json{{"file_path", "/src/file" + std::to_string(calls_) + ".cpp"}}});
            sink(llm::event::Usage{1000, 50});
            sink(llm::event::Done{"tool_use"});
        } else if (std::holds_alternative<AgentTurn>(turn)) {
            sink(llm::event::ToolUse{id, "Agent", Json{{"prompt", "Прочитай файлы проекта"}}});
            sink(llm::event::Done{"tool_use"});
        } else {
            sink(llm::event::Delta{"Готово."});
            sink(llm::event::Done{"end_turn"});
        }
        co_return;
    }

private:
    std::size_t calls_ = 0;
};

class QuietHost final : public RunHost {
public:
    std::size_t events = 0;
    void emit(const AgentEvent&) override { ++events; }
    asio::awaitable<void> save_message(std::string, RunSnapshot, std::optional<std::string>) override { co_return; }
    asio::awaitable<Reply> ask(Json, std::string) override { co_return Reply{"allow", std::nullopt, std::nullopt}; }
    void resolve_ask(const std::string&, Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json) override {}
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }
};

double run_once(const std::shared_ptr<QueueModel>& model, const LoopSeams& seams, bool as_subagent)
{
    RunParams params(llm::ProviderTarget{*Url::parse("http://127.0.0.1:9/")});
    params.chat_id = "c1";
    params.msg_id = "m1";
    params.model = "model";
    params.local_folder = "/src";
    params.history = {llm::ChatMessage{"user", "Разберись в проекте", {}, {}}};
    params.mode = std::make_shared<ModeWatch>(PermissionMode::bypass);
    params.services = std::make_shared<AgentServices>();
    params.services->model = model;

    if (as_subagent)
        model->turns.push_back(AgentTurn{});
    for (int i = 0; i < steps; ++i)
        model->turns.push_back(ReadTurn{});
    model->turns.push_back(TextTurn{});
    if (as_subagent)
        model->turns.push_back(TextTurn{});

    QuietHost host;
    RunState state;
    asio::io_context io;
    const double start = thread_cpu_seconds();
    asio::co_spawn(io, run_loop(params, host, state, seams), asio::detached);
    io.run();
    const double seconds = thread_cpu_seconds() - start;
    benchmark::DoNotOptimize(state.snapshot());
    return seconds;
}

void Subagent(benchmark::State& state)
{
    ScopedToolArm read(arm_read, [](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
        std::string text;
        while (text.size() < 2048)
            text += "     12\tstatic int value = compute(input, output); // " + call.input.value("file_path", "") + "\n";
        co_return ToolOutcome::ok(std::move(text));
    });
    LoopSeams seams;
    seams.handle_tool_call = handle_tool_call;
    auto model = std::make_shared<QueueModel>();

    double sub_seconds = 0;
    double top_seconds = 0;
    for (auto _ : state) {
        top_seconds += run_once(model, seams, false);
        sub_seconds += run_once(model, seams, true);
    }
    state.counters["ratio_vs_top_level"] = sub_seconds / top_seconds;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("Subagent", Subagent)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::subagent
