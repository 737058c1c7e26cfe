#include "agent/runtime/handle_tool_call.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>

#include "agent/guard/guard_reasons.hpp"
#include "agent/guard/reasons.hpp"
#include "agent/guard/repository_folders.hpp"
#include "agent/runtime/permissions/allow_rules.hpp"
#include "agent/runtime/permissions/unattended_files.hpp"
#include "agent/runtime/plan_mode.hpp"
#include "agent/runtime/questions.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/subagent_tool.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/files/file_tool_arms.hpp"
#include "agent/tools/read_stamps.hpp"
#include "agent/tools/file_ops.hpp"
#include "agent/tools/input.hpp"
#include "agent/tools/paths.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"
#include "agent/runtime/run_hook.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

Json run_hook_input(std::string_view event, const RunParams& params, const Json& members)
{
    const std::string cwd = params.files ? params.files->root().string() : params.local_folder.string();
    return hook_input_json(event, params.chat_id, cwd, members);
}

namespace {

using Kind = PermissionDecision::Kind;

ToolOutcome denied(std::string text, bool by_hook = false)
{
    Json meta{{"denied", true}};
    if (by_hook)
        meta["hook"] = true;
    return ToolOutcome::error(std::move(text), std::move(meta));
}

bool is_mcp_name(std::string_view name)
{
    return name.size() >= 5 && name.starts_with("mcp__");
}

std::string working_folder(const RunParams& params)
{
    return params.files ? params.files->root().string() : params.local_folder.string();
}

// The guard and the path rules see the run's target through this: its resolver and inside
// test, the home and project folders and (locally) the temporary-folder variables.
guard::GuardContext guard_context(const RunParams& params)
{
    guard::GuardContext context;
    std::shared_ptr<FileOps> files = params.files;
    if (files) {
        context.resolve = [files](std::string_view text) { return files->resolve(text).string(); };
        context.is_inside = [files](std::string_view path) { return files->is_inside(std::filesystem::path(path)); };
        context.project_dir = files->root().string();
    } else {
        const std::filesystem::path root = params.local_folder;
        context.resolve = [root](std::string_view text) { return resolve_tool_path(root, text).string(); };
        context.is_inside = [root](std::string_view path) { return is_inside(root, std::filesystem::path(path)); };
        context.project_dir = root.string();
    }
    const bool local = !params.remote && (!files || files->is_local());
    context.target = local ? guard::RunTarget::local : guard::RunTarget::remote;
    if (local) {
        context.repository = params.repository;
        context.home_dir = user_home_dir().string();
        for (const char* name : {"TMP", "TMPDIR", "TEMP"})
            if (const char* value = std::getenv(name))
                context.shell_environment.emplace(name, value);
    } else if (params.remote_facts) {
        context.home_dir = params.remote_facts->home;
    }
    return context;
}

// On a remote target the inside test alone is lexical, and a link inside the project may lead
// anywhere on the far side. The target places the call's own paths first, links followed, and
// the inside test answers for those from that; so does the repository test, with the
// project's git folders as the far side finds them. Other paths (a guarded shell command's)
// stay lexical.
asio::awaitable<void> place_call_paths(const RunParams& params, std::string_view tool, const Json& input,
                                       guard::GuardContext& context)
{
    static constexpr std::string_view file_tools[] = {"Read", "Glob", "Grep", "Edit", "Write"};
    const std::shared_ptr<FileOps> files = params.files;
    if (!files || files->is_local()
        || std::find(std::begin(file_tools), std::end(file_tools), tool) == std::end(file_tools))
        co_return;
    std::vector<std::filesystem::path> resolved;
    for (std::string_view key : {std::string_view("file_path"), std::string_view("path")}) {
        const auto value = input_string_field(input, key);
        if (value && !text::is_blank(*value))
            resolved.push_back(files->resolve(*value));
    }
    if (resolved.empty())
        co_return;
    auto placing = files->place(resolved);
    workspace::Placement placement = co_await std::move(placing);
    std::map<std::string, bool, std::less<>> placed;
    guard::PlacedRepository repository;
    for (std::size_t i = 0; i < resolved.size() && i < placement.paths.size(); ++i) {
        workspace::PlacedFile& where = placement.paths[i];
        placed.emplace(resolved[i].string(), where.inside);
        if (where.real)
            repository.paths.emplace(resolved[i].string(),
                                     guard::PlacedPath{std::move(*where.real), where.shares_git_file});
    }
    repository.git_dir = std::move(placement.git_dir);
    repository.common_dir = std::move(placement.common_dir);
    context.repository = guard::make_placed_repository_boundary(std::move(repository));
    context.is_inside = [files, placed = std::move(placed)](std::string_view path) {
        const auto found = placed.find(path);
        return found != placed.end() ? found->second : files->is_inside(std::filesystem::path(path));
    };
}

// Runs the hooks of an event that fit the tool; nothing when there are none.
// The event's own fields are built only when some hook will read them.
asio::awaitable<std::optional<HookRun>> run_hooks(const RunParams& params, std::string_view event,
                                                  const ToolCall& call, const ToolOutcome* response)
{
    Extensions* extensions = params.services ? params.services->extensions.get() : nullptr;
    if (extensions == nullptr || params.hooks.empty())
        co_return std::nullopt;
    std::vector<HookEntry> entries = hooks_for(params.hooks.entries, event, std::string_view(call.name));
    if (entries.empty())
        co_return std::nullopt;
    Json fields{{"tool_name", call.name}, {"tool_input", call.input}};
    if (response != nullptr)
        fields["tool_response"] = Json{{"text", response->text}, {"is_error", response->is_error}};
    Json input = run_hook_input(event, params, fields);
    std::filesystem::path project = params.local_folder;
    auto running = extensions->run_hook(std::move(entries), std::move(input), std::move(project));
    HookRun run = co_await std::move(running);
    co_return run;
}

void mark_running(const ToolCallContext& context, const std::string& id)
{
    context.state.with([&](RunSnapshot& snapshot) { snapshot.running = id; });
    context.host.emit(ev::Running{context.params.chat_id, context.params.msg_id, id});
}

std::string refusal_text(const std::optional<std::string>& why, const std::optional<std::string>& note)
{
    const std::string suffix = why ? " (спрашивал: " + *why + ")" : std::string();
    const std::string_view trimmed = note ? text::trim(*note) : std::string_view();
    if (!trimmed.empty())
        return "Пользователь не разрешил это действие" + suffix + " и написал: " + std::string(trimmed);
    return "Пользователь не разрешил это действие" + suffix
           + ". Не повторяй его; спроси, как поступить, или предложи другой способ.";
}

// Everything the open question needs while it waits.
struct OpenQuestion {
    const ToolCallContext& context;
    const ToolCall& call;
    const std::optional<ExternalTool>& external;
    const PermissionScope& scope;
    std::uint64_t seen = 0;                       // the mode version when the question was asked
    std::optional<PermissionDecision> automatic;  // set once a mode change settled the call
};

// Watches the run's mode while the question is open. A change that settles the call
// answers the question itself; after that (or without a mode to watch) it only waits to be
// cancelled, so the answer is always what ends the race and the question's wait is never
// the side that gets cancelled.
asio::awaitable<void> watch_mode(OpenQuestion& open)
{
    ModeWatch* watch = open.context.params.mode.get();
    while (watch != nullptr && !open.automatic) {
        auto changing = watch->changed(open.seen);
        co_await std::move(changing);
        // Version first: a change that slips in before the read of the mode wakes us again.
        open.seen = watch->version();
        const PermissionMode mode = watch->current();
        PermissionDecision decision = gate_tool_call(open.external, open.call.name, open.call.input, open.scope, mode,
                                                     open.context.allow);
        if (decision.kind == Kind::ask)
            continue;
        Reply reply;
        reply.decision = decision.kind == Kind::allow ? "allow" : "deny";
        open.automatic = std::move(decision);
        open.context.host.resolve_ask(open.call.id, std::move(reply));
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<Reply> wait_for_answer(OpenQuestion& open, Json request)
{
    // The receiver of mode changes is positioned at the current value: only later changes
    // wake it.
    if (open.context.params.mode)
        open.seen = open.context.params.mode->version();
    std::string id = open.call.id;
    auto asking = open.context.host.ask(std::move(request), std::move(id));
    auto watching = watch_mode(open);
    auto race = first_of(std::move(asking), std::move(watching));
    auto result = co_await std::move(race);
    // A mode change that arrived together with the reply but was not handled first still
    // counts when it refuses the call: an automatic Deny wins over any reply.
    ModeWatch* watch = open.context.params.mode.get();
    if (!open.automatic && watch != nullptr && watch->version() > open.seen) {
        PermissionDecision decision = gate_tool_call(open.external, open.call.name, open.call.input, open.scope,
                                                     watch->current(), open.context.allow);
        if (decision.kind == Kind::deny)
            open.automatic = std::move(decision);
    }
    co_return std::get<0>(std::move(result));
}

asio::awaitable<ToolOutcome> handle(const ToolCallOptions& options, const ToolCallContext& context,
                                    const ToolCall& call)
{
    const RunParams& params = context.params;
    const std::string& name = call.name;
    const Json& input = call.input;

    // 1. Arguments that were not a JSON object.
    if (input.is_object()) {
        auto raw = input.find("__invalid_json");
        if (raw != input.end())
            co_return ToolOutcome::error(
                "Аргументы вызова — не JSON-объект; повтори вызов с правильным JSON. Получено: "
                    + (raw->is_string() ? raw->get<std::string>() : std::string()),
                Json());
    }

    // 2. In-place tools and previews.
    if (name == "Agent") {
        if (params.allowed_tools)
            co_return ToolOutcome::error("Субагент не может запускать своих субагентов — сделай задачу сам.", Json());
        mark_running(context, call.id);
        auto running = options.subagents ? options.subagents(context, call) : run_agent_tool(context, call);
        co_return co_await std::move(running);
    }
    if (name == "AskUserQuestion") {
        auto asking = ask_user_question(context.host, call.id, input);
        co_return co_await std::move(asking);
    }
    // The change a Write or Edit would make, shown in the question. A refusal of the first
    // stage (an old text not found, a file not read) is the answer at once: no question, no
    // hooks. The computed change itself is dropped; the executor computes it again.
    std::optional<Json> preview;
    if ((name == "Write" || name == "Edit") && params.files && params.read_stamps) {
        auto previewing = file_change_preview(name, input, *params.files, *params.read_stamps,
                                              params.services ? params.services->documents.get() : nullptr);
        std::optional<Result<Json>> computed = co_await std::move(previewing);
        if (computed) {
            if (!*computed)
                co_return ToolOutcome::error(computed->error().message, Json());
            preview = std::move(computed->value());
        }
    }

    // 3. The mode, read once.
    const PermissionMode mode = params.mode ? params.mode->current() : params.initial_mode;

    // 4. Plan approval.
    if (name == "ExitPlanMode") {
        auto exiting = exit_plan_mode(params, context.host, call.id, input, mode);
        co_return co_await std::move(exiting);
    }

    // 5. External tools.
    std::optional<McpTool> mcp_tool;
    std::optional<ExternalTool> external;
    if (is_mcp_name(name)) {
        const McpTool* found = params.mcp ? find_tool(context.mcp_tools, name) : nullptr;
        if (found == nullptr)
            co_return ToolOutcome::error(
                "Нет инструмента «" + name + "» — внешние инструменты этого ответа перечислены в списке инструментов.",
                Json());
        mcp_tool = *found;
        external = ExternalTool{found->read_only};
    }

    // 6. Permission.
    // Tools that every mode but guarded allows outright never look at paths; they skip
    // building the run's path context.
    static constexpr std::string_view gated_tools[] = {"Read", "Glob", "Grep", "Edit", "Write",
                                                       "Bash", "Browser", "Computer", "WebFetch"};
    const bool gated = external || mode == PermissionMode::guarded
                       || std::find(std::begin(gated_tools), std::end(gated_tools), name) != std::end(gated_tools);
    guard::GuardContext paths = gated ? guard_context(params) : guard::GuardContext{};
    if (gated && params.unattended && !params.unattended->empty())
        paths.runs_unattended = [files = params.unattended](std::string_view path) { return files->reason_for(path); };
    if (mode != PermissionMode::bypass) {
        auto placing = place_call_paths(params, name, input, paths);
        co_await std::move(placing);
    }
    const PermissionScope scope{paths, options.guard};
    PermissionDecision decision = gate_tool_call(external, name, input, scope, mode, context.allow);
    if (decision.kind == Kind::deny)
        co_return ToolOutcome::error(std::move(decision.text), Json());

    if (decision.kind == Kind::ask) {
        // 7. The question.
        std::vector<std::string> reasons;
        if (mode == PermissionMode::guarded) {
            if (external)
                reasons.push_back("внешний инструмент может что-то менять");
            else
                reasons = scope_guard_reasons(scope, name, input, context.allow);
        }
        // A write into a repository's own folder asks whatever the rules say, so it says why
        // in every mode and offers no rule that an "always" answer would store in vain.
        // A file that a hook, an MCP server or git runs by itself is the same case.
        std::optional<std::string> git_internals =
            external ? std::nullopt : guard::git_internals_reason(name, input, paths);
        if (!git_internals && !external)
            git_internals = unattended_write_reason(name, input, paths);
        if (git_internals && std::find(reasons.begin(), reasons.end(), *git_internals) == reasons.end())
            reasons.push_back(*git_internals);
        std::optional<std::string> why;
        if (!reasons.empty()) {
            std::string joined;
            for (const std::string& reason : reasons) {
                if (!joined.empty())
                    joined += "; ";
                joined += reason;
            }
            why = std::move(joined);
        }
        std::optional<std::string> rule;
        if (git_internals)
            rule = std::nullopt;
        else if (!external && !reasons.empty())
            rule = guard::guard_rule(reasons);
        else
            rule = suggest_rule(name, input);

        Json request{{"id", call.id}, {"tool", name}, {"input", input}, {"cwd", working_folder(params)}};
        if (preview)
            request["preview"] = *preview;
        if (mcp_tool)
            request["mcp"] = Json{{"server", mcp_tool->server}, {"tool", mcp_tool->name},
                                  {"description", mcp_tool->description}};
        if (why)
            request["why"] = *why;
        if (rule)
            request["rule"] = *rule;

        // 8. The wait.
        OpenQuestion open{context, call, external, scope};
        auto waiting = wait_for_answer(open, std::move(request));
        Reply reply = co_await std::move(waiting);
        if (open.automatic && open.automatic->kind == Kind::deny)
            co_return denied(std::move(open.automatic->text));
        if (reply.decision == "always") {
            if (rule && !has_rule(context.allow, *rule)) {
                context.allow.push_back(*rule);
                context.host.remember_rule(*rule);
            }
            reply.decision = "allow";
        }
        if (reply.decision != "allow")
            co_return denied(refusal_text(why, reply.note));
    }

    // 9. PreToolUse hooks.
    {
        auto hooking = run_hooks(params, "PreToolUse", call, nullptr);
        std::optional<HookRun> before = co_await std::move(hooking);
        if (before && before->refusal)
            co_return denied("Хук запретил этот вызов: " + *before->refusal, true);
    }

    // 10. Execution.
    mark_running(context, call.id);
    auto executing = execute_tool(context, call);
    ToolOutcome outcome = co_await std::move(executing);

    // 11. PostToolUse hooks.
    {
        auto hooking = run_hooks(params, "PostToolUse", call, &outcome);
        std::optional<HookRun> after = co_await std::move(hooking);
        if (after && after->refusal)
            outcome.text += "\n\nХук после вызова: " + *after->refusal;
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<ToolOutcome> handle_tool_call(const ToolCallContext& context, const ToolCall& call)
{
    static const ToolCallOptions defaults;
    auto handling = handle(defaults, context, call);
    co_return co_await std::move(handling);
}

namespace {

// Holds the options in its own frame, so the call outlives the handler object if need be.
asio::awaitable<ToolOutcome> handle_with(std::shared_ptr<const ToolCallOptions> options, const ToolCallContext& context,
                                         const ToolCall& call)
{
    auto handling = handle(*options, context, call);
    co_return co_await std::move(handling);
}

}  // namespace

ToolCallHandler make_tool_call_handler(ToolCallOptions options)
{
    auto shared = std::make_shared<const ToolCallOptions>(std::move(options));
    return [shared](const ToolCallContext& context, const ToolCall& call) {
        return handle_with(shared, context, call);
    };
}

}  // namespace kavra::agent
