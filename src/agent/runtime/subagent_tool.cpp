#include "agent/runtime/subagent_tool.hpp"

#include <algorithm>
#include <utility>

#include "agent/runtime/handle_tool_call.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/subagent.hpp"
#include "agent/runtime/system_prompts.hpp"
#include "agent/tools/input.hpp"
#include "core/text.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view general_purpose_name = "general-purpose";
constexpr std::string_view explore_name = "Explore";

constexpr std::string_view general_purpose_role =
    "Ты — субагент приложения «Кавра». Выполни задачу сам, шаг за шагом, инструментами; в конце верни короткий "
    "отчёт: что сделано, что изменено (пути), что осталось или не получилось.";
constexpr std::string_view explore_role =
    "Ты — субагент-исследователь приложения «Кавра». Твоя задача — найти и прочитать нужное (Read, Glob, Grep, при "
    "необходимости — команды только для чтения) и вернуть точный отчёт: что нашёл, где (пути и строки), выводы. "
    "Ничего не меняй.";

template<std::size_t N>
std::vector<std::string> names_of(const std::array<std::string_view, N>& names)
{
    return std::vector<std::string>(names.begin(), names.end());
}

bool names_a_built_in_kind(std::string_view name)
{
    return text::to_lower(name) == "explore" || name == general_purpose_name;
}

// Outside a loop (a lone call of the handling) the sub-run steps over the program's own
// tool-call handling with no compaction.
const LoopSeams& fallback_seams()
{
    static const LoopSeams seams{handle_tool_call, {}};
    return seams;
}

}  // namespace

SubagentKind choose_subagent_kind(const std::vector<SubagentDef>& definitions, std::string_view asked)
{
    for (const SubagentDef& definition : definitions) {
        if (definition.name != asked || names_a_built_in_kind(definition.name))
            continue;
        SubagentKind kind;
        for (std::string_view tool : SUBAGENT_TOOLS) {
            const bool listed = definition.tools.empty()
                                || std::find(definition.tools.begin(), definition.tools.end(), tool)
                                       != definition.tools.end();
            if (listed)
                kind.tools.emplace_back(tool);
        }
        kind.role = std::string(text::trim(definition.prompt));
        kind.name = definition.name;
        return kind;
    }
    if (text::to_lower(asked).find("explore") != std::string::npos)
        return SubagentKind{names_of(EXPLORE_TOOLS), std::string(explore_role), std::string(explore_name)};
    return SubagentKind{names_of(SUBAGENT_TOOLS), std::string(general_purpose_role), std::string(general_purpose_name)};
}

asio::awaitable<ToolOutcome> run_agent_tool(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& parent = context.params;
    Result<std::string> prompt = input_str(call.input, "prompt");
    if (!prompt)
        co_return ToolOutcome::error(prompt.error().message, Json());

    const std::optional<std::string_view> asked = input_string_field(call.input, "subagent_type");
    SubagentKind kind = choose_subagent_kind(parent.subagents, asked.value_or(general_purpose_name));

    // The environment prompt, not the local one alone: a sub-agent of a run on a remote target
    // runs its commands there and must be told so. The mode is the one the run started in.
    std::string system_text = kind.role + "\n\n" + environment_prompt(parent, parent.initial_mode);
    RunParams params = subagent_params(parent, std::move(*prompt), std::move(system_text), std::move(kind.tools));
    // The rules the run holds now, with every "always" answer given so far, not only those
    // the chat had when the run started.
    params.allow = context.allow;

    const LoopSeams& seams = context.seams ? *context.seams : fallback_seams();
    auto running = run_subagent(params, parent, context.host, call.id, std::move(kind.name), seams);
    co_return co_await std::move(running);
}

}  // namespace kavra::agent
