// The whole handling of an allowed TodoWrite call (handle_tool_call: input checks, mode,
// permission decision, hooks look-up, running event, executor) against calling todo_write
// directly with the same host and input; aim at most 1.5x.

#include "agent/runtime/handle_tool_call.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/todos.hpp"
#include "core/url.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

namespace kavra::bench::tool_call {

namespace asio = boost::asio;
using namespace kavra;
using namespace kavra::agent;

// A host that keeps the last list and the number of events, as cheaply as it can.
class QuietHost final : public RunHost {
public:
    std::size_t events = 0;
    // Holds the latest list by move, so saving costs no deep copy here.
    Json last;
    void emit(const AgentEvent&) override { ++events; }
    asio::awaitable<void> save_message(std::string, RunSnapshot, std::optional<std::string>) override { co_return; }
    // Answers at once without suspending, so a permission question could not stall the loop.
    asio::awaitable<Reply> ask(Json, std::string) override { co_return Reply{"allow", std::nullopt, std::nullopt}; }
    void resolve_ask(const std::string&, Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json todos) override { last = std::move(todos); }
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }
};

// Twelve items, the first four completed and the other eight pending. Both benchmarks build their
// input here, so they handle equal lists.
Json todo_input()
{
    Json todos = Json::array();
    for (int i = 0; i < 12; ++i)
        todos.push_back({{"content", "Шаг " + std::to_string(i) + ": проверить сборку и тесты"},
                         {"status", i < 4 ? "completed" : "pending"},
                         {"activeForm", "Проверяю шаг " + std::to_string(i)}});
    return Json{{"todos", todos}};
}

RunParams make_params()
{
    // RunParams is constructed from a provider target, so a loopback address fills that place.
    RunParams params(llm::ProviderTarget{*Url::parse("http://127.0.0.1:9/")});
    params.chat_id = "c1";
    params.msg_id = "m1";
    params.local_folder = "/tmp";
    params.mode = std::make_shared<ModeWatch>(PermissionMode::default_mode);
    return params;
}

void HandleToolCall(benchmark::State& state)
{
    // Everything the context is built from is made once, outside the loop, and declared before it,
    // so it outlives the context and its set-up is not timed.
    RunParams params = make_params();
    QuietHost host;
    RunState run_state;
    std::vector<std::string> allow;
    McpToolTable tools;
    const ToolCallContext context{params, host, run_state, allow, tools};
    const ToolCall call{"tu1", "TodoWrite", todo_input()};
    asio::io_context io;
    for (auto _ : state) {
        // This only queues the coroutine; it runs inside io.run() below. The timing therefore
        // includes the spawn and the completion handler as well as the call itself.
        asio::co_spawn(io, handle_tool_call(context, call), [](std::exception_ptr, ToolOutcome outcome) {
            benchmark::DoNotOptimize(outcome);
        });
        // When run() has used up its work it leaves the io_context stopped, and a further run()
        // would return at once. restart() clears that state and keeps the coroutine already
        // queued.
        io.restart();
        io.run();
    }
}

// The baseline is a plain call with no coroutine or event loop, so the difference from
// HandleToolCall is the cost of everything around the tool.
void TodoWriteDirectly(benchmark::State& state)
{
    QuietHost host;
    const Json input = todo_input();
    for (auto _ : state)
        benchmark::DoNotOptimize(todo_write(host, input));
}

int run(int argc, char** argv)
{
    // No iteration count is set, so the library picks one for each benchmark. No ratio counter is
    // made either: the 1.5x aim is judged by dividing the two reported times.
    benchmark::RegisterBenchmark("HandleToolCall", HandleToolCall);
    benchmark::RegisterBenchmark("TodoWriteDirectly", TodoWriteDirectly);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::tool_call
