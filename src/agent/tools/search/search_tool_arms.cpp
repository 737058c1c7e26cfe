#include "agent/tools/search/search_tool_arms.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <variant>

#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/search/glob_tool.hpp"
#include "agent/tools/search/grep_tool.hpp"
#include "agent/tools/search/remote_search.hpp"
#include "agent/tools/tool_runtime.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"

namespace kavra::agent {

namespace {

namespace fs = std::filesystem;

// The runtime of a local run's file operations; none when the run has none.
const char* const no_files = "файлы этого запуска недоступны";

ToolOutcome outcome_of(Result<ToolOutcome> result)
{
    if (!result)
        return ToolOutcome::error(result.error().message);
    return std::move(result).value();
}

// Waits until cancelled, then tells the walk to stop.
boost::asio::awaitable<void> stop_on_cancel(boost::asio::steady_timer& never, std::atomic<bool>& stop)
{
    try {
        co_await never.async_wait(boost::asio::use_awaitable);
    } catch (const std::exception&) {
    }
    stop = true;
}

// Runs a walking job on the blocking pool. A running job cannot be interrupted, so a stop of
// the run sets the flag the walk checks at every file: the stop then waits for one file, not
// for the whole tree.
template<typename Job>
boost::asio::awaitable<ToolOutcome> run_walk(Runtime& runtime, Job& job, std::atomic<bool>& stop)
{
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    auto walking = run_blocking_result(runtime, job);
    auto watching = stop_on_cancel(never, stop);
    auto race = first_of(std::move(walking), std::move(watching));
    auto ended = co_await std::move(race);
    // A walk that ended as the run was stopped still gives its result; the stop wins.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (ended.index() == 1 || state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted, "остановлено");
    co_return outcome_of(std::move(std::get<0>(ended)));
}

boost::asio::awaitable<ToolOutcome> glob_arm(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    if (params.remote) {
        auto remote = remote_glob(params, call.input);
        co_return co_await std::move(remote);
    }
    auto pattern = input_str(call.input, "pattern");
    if (!pattern)
        co_return ToolOutcome::error(pattern.error().message);
    Runtime* runtime = tool_runtime(context);
    if (runtime == nullptr)
        co_return ToolOutcome::error(no_files);
    fs::path folder = params.local_folder;
    if (auto path = input_string_field(call.input, "path"); path && !text::is_blank(*path))
        folder = resolve_tool_path(params.local_folder, *path);
    const std::string& text = *pattern;
    std::atomic<bool> stop{false};
    auto job = [&text, &folder, &stop] { return glob_tool(text, folder, &stop); };
    co_return co_await run_walk(*runtime, job, stop);
}

boost::asio::awaitable<ToolOutcome> grep_arm(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    if (params.remote) {
        auto remote = remote_grep(params, call.input);
        co_return co_await std::move(remote);
    }
    Runtime* runtime = tool_runtime(context);
    if (runtime == nullptr)
        co_return ToolOutcome::error(no_files);
    const Json& input = call.input;
    const fs::path& project = params.local_folder;
    std::atomic<bool> stop{false};
    auto job = [&input, &project, &stop] { return grep_tool(input, project, &stop); };
    co_return co_await run_walk(*runtime, job, stop);
}

}  // namespace

void register_search_tool_arms()
{
    register_tool_arm(arm_glob, glob_arm);
    register_tool_arm(arm_grep, grep_arm);
}

}  // namespace kavra::agent
