#include "agent/runtime/tool_call_handler.hpp"

#include "agent/runtime/plan_mode.hpp"
#include "agent/runtime/questions.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/todos.hpp"

namespace kavra::agent {

namespace {

// Until the full tool-call handling is built: the tools that need no permission run, every
// other call gets an error outcome the model can read.
boost::asio::awaitable<ToolOutcome> stand_in_handler(const ToolCallContext& context, const ToolCall& call)
{
    if (call.input.is_object() && call.input.contains("__invalid_json")) {
        const Json& raw = call.input["__invalid_json"];
        co_return ToolOutcome::error("Аргументы вызова — не JSON-объект; повтори вызов с правильным JSON. Получено: " +
                                     (raw.is_string() ? raw.get<std::string>() : std::string()));
    }
    if (call.name == "AskUserQuestion") {
        auto asking = ask_user_question(context.host, call.id, call.input);
        co_return co_await std::move(asking);
    }
    if (call.name == "ExitPlanMode") {
        const PermissionMode mode = context.params.mode ? context.params.mode->current() : context.params.initial_mode;
        auto exiting = exit_plan_mode(context.params, context.host, call.id, call.input, mode);
        co_return co_await std::move(exiting);
    }
    if (call.name == "TodoWrite")
        co_return todo_write(context.host, call.input);
    co_return ToolOutcome::error("инструмент «" + call.name + "» пока недоступен");
}

}  // namespace

ToolCallHandler production_tool_call_handler()
{
    return stand_in_handler;
}

}  // namespace kavra::agent
