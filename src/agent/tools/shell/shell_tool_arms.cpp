/*
 * Connects the shell tools to the tool executor. Registration hands over three coroutines; each
 * builds a fresh ShellToolContext for its call, then passes it with the call's input to its tool
 * function. The context carries the target, the background tasks, the timing and a callback for
 * live output. Text given to that callback goes through `append_tool_output`, which stores it in
 * the run state up to a limit and then emits it as an event.
 */
#include "agent/tools/shell/shell_tool_arms.hpp"

#include "agent/runtime/run.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/shell/bash_tool.hpp"
#include "core/runtime.hpp"

#include <boost/asio/this_coro.hpp>

namespace kavra::agent::shell {

namespace {

boost::asio::awaitable<ShellToolContext> tool_context(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    ShellToolContext tools;
    tools.executor = co_await boost::asio::this_coro::executor;
    if (params.remote) {
        // A remote group kill that cannot get a thread of its own waits on the blocking pool,
        // never on a runtime thread.
        boost::asio::any_io_executor blocking;
        // Without a runtime in the seams `blocking` stays an empty executor, and RemoteExec
        // receives it that way.
        if (context.seams && context.seams->runtime)
            blocking = context.seams->runtime->blocking_executor();
        tools.target.where =
            RemoteExec{params.services ? params.services->remote : nullptr, *params.remote, std::move(blocking)};
    }
    else
        tools.target.where = LocalExec{params.local_folder};
    tools.tasks = params.background_tasks;
    RunState* state = &context.state;
    RunHost* host = &context.host;
    const RunParams* run = &params;
    // Copied into the callback, which otherwise holds only pointers, so the callback does not
    // depend on `call` staying alive.
    const std::string id = call.id;
    // The call awaits its command to the end, so the run's state and host outlive every piece.
    tools.live = [state, host, run, id](const std::string& text) { append_tool_output(*state, *host, *run, id, text); };
    tools.timing = Timing::defaults();
    co_return tools;
}

boost::asio::awaitable<ToolOutcome> bash_arm(const ToolCallContext& context, const ToolCall& call)
{
    ShellToolContext tools = co_await tool_context(context, call);
    auto run = bash_tool(std::move(tools), call.input);
    co_return co_await std::move(run);
}

boost::asio::awaitable<ToolOutcome> task_output_arm(const ToolCallContext& context, const ToolCall& call)
{
    ShellToolContext tools = co_await tool_context(context, call);
    auto run = task_output_tool(std::move(tools), call.input);
    co_return co_await std::move(run);
}

boost::asio::awaitable<ToolOutcome> task_stop_arm(const ToolCallContext& context, const ToolCall& call)
{
    ShellToolContext tools = co_await tool_context(context, call);
    // Nothing is awaited here: the stop function returns its outcome directly.
    co_return task_stop_tool(tools, call.input);
}

}  // namespace

void register_shell_tool_arms()
{
    register_tool_arm(arm_bash, bash_arm);
    register_tool_arm(arm_task_output, task_output_arm);
    register_tool_arm(arm_task_stop, task_stop_arm);
}

void append_tool_output(RunState& state, RunHost& host, const RunParams& params, const std::string& tool_use_id,
                        std::string_view text)
{
    state.with([&](RunSnapshot& live) {
        // The limit is tested before the append: with 199,999 bytes stored, a 10-byte text still
        // goes in whole, making 200,009, and the next one is dropped.
        append_capped(live.outputs[tool_use_id], text, live_output_limit_bytes);
    });
    host.emit(ev::Output{params.chat_id, params.msg_id, tool_use_id, std::string(text)});
}

}  // namespace kavra::agent::shell
