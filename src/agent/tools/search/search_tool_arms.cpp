#include "agent/tools/search/search_tool_arms.hpp"

#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/local_files.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/search/glob_tool.hpp"
#include "agent/tools/search/grep_tool.hpp"
#include "agent/tools/search/remote_search.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace {

namespace fs = std::filesystem;

// The runtime of a local run's file operations; none when the run has none.
Runtime* local_runtime(const RunParams& params)
{
    auto* local = dynamic_cast<const LocalFiles*>(params.files.get());
    return local == nullptr ? nullptr : &local->runtime();
}

const char* const no_files = "файлы этого запуска недоступны";

ToolOutcome outcome_of(Result<ToolOutcome> result)
{
    if (!result)
        return ToolOutcome::error(result.error().message);
    return std::move(result).value();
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
    Runtime* runtime = local_runtime(params);
    if (runtime == nullptr)
        co_return ToolOutcome::error(no_files);
    fs::path folder = params.local_folder;
    if (auto path = input_string_field(call.input, "path"); path && !text::is_blank(*path))
        folder = resolve_tool_path(params.local_folder, *path);
    const std::string& text = *pattern;
    auto job = [&text, &folder] { return glob_tool(text, folder); };
    co_return outcome_of(co_await run_blocking_result(*runtime, job));
}

boost::asio::awaitable<ToolOutcome> grep_arm(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    if (params.remote) {
        auto remote = remote_grep(params, call.input);
        co_return co_await std::move(remote);
    }
    Runtime* runtime = local_runtime(params);
    if (runtime == nullptr)
        co_return ToolOutcome::error(no_files);
    const Json& input = call.input;
    const fs::path& project = params.local_folder;
    auto job = [&input, &project] { return grep_tool(input, project); };
    co_return outcome_of(co_await run_blocking_result(*runtime, job));
}

}  // namespace

void register_search_tool_arms()
{
    register_tool_arm(arm_glob, glob_arm);
    register_tool_arm(arm_grep, grep_arm);
}

}  // namespace kavra::agent
