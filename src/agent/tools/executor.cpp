/*
 * Takes a tool call to its implementation by name and turns whatever stands in the way into an
 * error outcome. Most tools are functions in one process-wide registry guarded by a mutex, which
 * the first look-up fills; a few are handled here directly from the run's parameters. The lock
 * covers only access to the map: the function is copied out and runs without it, so a long tool
 * call does not block registration or other calls.
 */
#include "agent/tools/executor.hpp"

#include "ext/defs/definitions.hpp"

#include <map>
#include <mutex>

#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/todos.hpp"
#include "agent/tools/computer/computer_arm.hpp"
#include "agent/tools/files/file_tool_arms.hpp"
#include "agent/tools/mcp/mcp_tool_arm.hpp"
#include "agent/tools/search/search_tool_arms.hpp"
#include "agent/tools/shell/shell_tool_arms.hpp"
#include "agent/tools/web/web_fetch.hpp"
#include "agent/tools/input.hpp"

namespace kavra::agent {

namespace asio = boost::asio;

namespace {

// `std::less<>` lets the map be searched with a `string_view` without building a string first.
struct ArmRegistry {
    std::mutex mutex;
    std::map<std::string, ToolArm, std::less<>> arms;
};

ArmRegistry& registry()
{
    // Built on first use, so registration works from any start-up order.
    static ArmRegistry instance;
    return instance;
}

// The arms of this program's own tools are registered on the first look-up, so no start-up
// path can forget them. An arm registered explicitly before that keeps its place.
void register_own_arms()
{
    static std::once_flag once;
    // Concurrent first look-ups wait here until the registry is full. The registration functions
    // below must not call `find_tool_arm`, directly or through a `ScopedToolArm`, because that
    // would enter the same `call_once` again.
    std::call_once(once, [] {
        std::map<std::string, ToolArm, std::less<>> earlier;
        {
            // The lock ends with this block, since `register_tool_arm` takes the same
            // non-recursive mutex.
            auto& r = registry();
            std::lock_guard held(r.mutex);
            earlier = r.arms;
        }
        shell::register_shell_tool_arms();
        register_file_tool_arms();
        register_search_tool_arms();
        register_mcp_tool_arm();
        web::register_web_fetch_arm();
        register_computer_tool_arm();
        // Registration replaces what is there, so the earlier arms go in last. A "Read" arm
        // registered before the first look-up is overwritten by the program's own a few lines up
        // and restored here.
        for (auto& [name, arm] : earlier)
            register_tool_arm(name, std::move(arm));
    });
}

// Outcomes of the executor itself carry no meta.
ToolOutcome failure(std::string text)
{
    return ToolOutcome::error(std::move(text), Json());
}

bool is_mcp_name(std::string_view name)
{
    return name.size() >= 5 && name.starts_with("mcp__");
}

asio::awaitable<ToolOutcome> run_arm(std::string_view arm_name, const ToolCallContext& context, const ToolCall& call)
{
    // The copy lives in this coroutine's frame until the call completes, so replacing or
    // unregistering the arm meanwhile does not destroy the function that is running.
    ToolArm arm = find_tool_arm(arm_name);
    if (!arm)
        co_return failure("инструмент «" + call.name + "» пока не подключён");
    auto running = arm(context, call);
    co_return co_await std::move(running);
}

ToolOutcome skill_call(const RunParams& params, const Json& input)
{
    // A missing name becomes an empty one, and `run_skill_tool` decides what to answer to it.
    const std::string_view name = input_string_field(input, "skill").value_or(std::string_view());
    auto text = ext::run_skill_tool(params.skills, name);
    if (!text)
        return failure(text.error().message);
    // The meta repeats the input value as it was given, or null when the field is absent.
    const Json* skill = input_field(input, "skill");
    return ToolOutcome::ok(std::move(text).value(), Json{{"skill", skill ? *skill : Json()}});
}

asio::awaitable<ToolOutcome> browser_call(const ToolCallContext& context, const ToolCall& call)
{
    const RunParams& params = context.params;
    BrowserTools* browser = params.services ? params.services->browser.get() : nullptr;
    if (browser == nullptr)
        co_return failure("браузер недоступен");
    std::string chat_id = params.chat_id;
    Json input = call.input;
    auto acting = browser->browser_tool(std::move(chat_id), std::move(input));
    ToolOutcome outcome = co_await std::move(acting);
    // Only a model that reads pictures gets the page as one; the service account alone does
    // not count here.
    if (outcome.is_error || !params.vision || !outcome.meta.is_object())
        co_return outcome;
    // From here on a missing or unusable picture is no failure: the browser's own outcome goes
    // back with its text unchanged.
    auto image = outcome.meta.find("image");
    if (image == outcome.meta.end() || !image->is_string())
        co_return outcome;
    auto shot = browser->page_screenshot_attachment(params.attachments_dir, image->get_ref<const std::string&>());
    if (!shot)
        co_return outcome;
    // For a picture of 1280 by 720 the text gains " Снимок 1280×720 приложен ниже.", so it
    // mentions a picture only when one is attached.
    outcome.attachment = shot.value().attachment;
    outcome.text += " Снимок " + std::to_string(shot.value().width) + "×" + std::to_string(shot.value().height)
                    + " приложен ниже.";
    co_return outcome;
}

}  // namespace

void register_tool_arm(std::string_view name, ToolArm arm)
{
    auto& r = registry();
    std::lock_guard held(r.mutex);
    r.arms.insert_or_assign(std::string(name), std::move(arm));
}

void unregister_tool_arm(std::string_view name)
{
    auto& r = registry();
    std::lock_guard held(r.mutex);
    // Removing a name that has no arm does nothing.
    if (auto it = r.arms.find(name); it != r.arms.end())
        r.arms.erase(it);
}

ToolArm find_tool_arm(std::string_view name)
{
    register_own_arms();
    auto& r = registry();
    std::lock_guard held(r.mutex);
    auto it = r.arms.find(name);
    return it == r.arms.end() ? ToolArm() : it->second;
}

// Looking up the previous arm also brings in the program's own arms. Without that, a scope opened
// before the first look-up would remember nothing, and its end would remove the tool's real arm.
ScopedToolArm::ScopedToolArm(std::string_view name, ToolArm arm)
    : name_(name)
    , previous_(find_tool_arm(name))
{
    register_tool_arm(name_, std::move(arm));
}

// Scopes over the same name have to end in reverse order of their creation; otherwise a scope puts
// back an arm whose own scope is already over.
ScopedToolArm::~ScopedToolArm()
{
    if (previous_)
        register_tool_arm(name_, std::move(previous_));
    else
        unregister_tool_arm(name_);
}

asio::awaitable<ToolOutcome> execute_tool(const ToolCallContext& context, const ToolCall& call)
{
    const std::string& name = call.name;
    // These names need nothing from the run before dispatch; a name without a registered arm is
    // answered in `run_arm`.
    if (name == arm_bash || name == arm_task_output || name == arm_task_stop || name == arm_read || name == arm_glob
        || name == arm_grep || name == arm_write || name == arm_edit || name == arm_web_fetch) {
        auto running = run_arm(name, context, call);
        co_return co_await std::move(running);
    }
    if (name == "Skill")
        co_return skill_call(context.params, call.input);
    if (name == "TodoWrite")
        co_return todo_write(context.host, call.input);
    if (name == "Browser") {
        auto acting = browser_call(context, call);
        co_return co_await std::move(acting);
    }
    if (name == arm_computer) {
        if (!context.params.desktop)
            co_return failure("Управление компьютером недоступно: оно выключено в настройках (Агент → Управление "
                              "компьютером) или модель не видит картинки.");
        auto running = run_arm(arm_computer, context, call);
        co_return co_await std::move(running);
    }
    // All such tools share the one arm registered as "mcp__", which reads the full name from the
    // call. A run without MCP and a name that was not announced get different texts.
    if (is_mcp_name(name)) {
        if (!context.params.mcp)
            co_return failure("внешние инструменты недоступны");
        if (find_tool(context.mcp_tools, name) == nullptr)
            co_return failure("Нет инструмента «" + name + "»");
        auto running = run_arm(arm_mcp, context, call);
        co_return co_await std::move(running);
    }
    co_return failure("Нет инструмента «" + name
                      + "». Есть: Bash, TaskOutput, TaskStop, Read, Glob, Grep, Write, Edit, TodoWrite, AskUserQuestion.");
}

}  // namespace kavra::agent
