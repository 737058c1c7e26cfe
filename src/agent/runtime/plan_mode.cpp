/*
 * Ends plan mode with the user's consent. exit_plan_mode turns away a call outside plan mode or
 * without a plan, then suspends on the host's question. On approval approved_mode picks the next
 * mode from the answers, which is published to the run, emitted to the chat and returned in the
 * tool's result.
 */
#include "agent/runtime/plan_mode.hpp"

#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/tool_outcome.hpp"
#include "core/text.hpp"

namespace kavra::agent {

std::string_view mode_label(PermissionMode mode)
{
    switch (mode) {
    case PermissionMode::accept_edits:
        return "правки сами";
    case PermissionMode::bypass:
        return "без вопросов";
    case PermissionMode::guarded:
        return "сам, спросит при риске";
    case PermissionMode::default_mode:
    case PermissionMode::plan:
        break;
    }
    // Also labels plan, which approved_mode never returns.
    return "спрашивать";
}

PermissionMode approved_mode(const Json& answers)
{
    // Stays the result when the answers are no object, or "mode" is missing, not a string or an
    // unknown word.
    PermissionMode mode = PermissionMode::default_mode;
    if (answers.is_object()) {
        if (auto it = answers.find("mode"); it != answers.end() && it->is_string())
            mode = parse_permission_mode(it->get_ref<const std::string&>()).value_or(PermissionMode::default_mode);
    }
    // An approval has to leave plan mode, so an answer of "plan" becomes the default mode.
    return mode == PermissionMode::plan ? PermissionMode::default_mode : mode;
}

// id and input are taken by value so that they live in the coroutine's frame across the wait;
// params and host are references and must outlive it.
boost::asio::awaitable<ToolOutcome> exit_plan_mode(const RunParams& params, RunHost& host, std::string id, Json input,
                                                   PermissionMode mode)
{
    if (mode != PermissionMode::plan)
        co_return ToolOutcome::error("Режим плана уже выключен — просто выполняй работу.");
    std::string plan;
    if (input.is_object()) {
        if (auto it = input.find("plan"); it != input.end() && it->is_string())
            plan = it->get<std::string>();
    }
    if (text::is_blank(plan))
        co_return ToolOutcome::error("не задан план (plan)");

    // The request is built anew with the plan alone, so other fields of the model's input don't
    // reach the question.
    Json request{{"id", id}, {"tool", "ExitPlanMode"}, {"input", {{"plan", plan}}}};
    // Awaitables are made in a statement of their own: g++ 12 destroys by-value arguments of a
    // call inside a co_await expression twice.
    auto asking = host.ask(std::move(request), id);
    Reply reply = co_await std::move(asking);
    // A question that went away (empty decision) is no approval.
    if (reply.decision == "deny" || reply.decision.empty()) {
        // The view points into reply, which stays alive until the coroutine returns.
        const std::string_view note = reply.note ? text::trim(*reply.note) : std::string_view{};
        std::string text = note.empty() ? std::string("Пользователь не одобрил план. Спроси, что поменять.")
                                        : "Пользователь просит доработать план: " + std::string(note);
        co_return ToolOutcome::error(std::move(text), Json{{"denied", true}});
    }
    const PermissionMode next = approved_mode(reply.answers ? *reply.answers : Json());
    // The publisher is optional; without it the event and the result still carry the new mode.
    if (params.mode)
        params.mode->publish(next);
    const std::string key(permission_mode_word(next));
    host.emit(ev::Mode{params.chat_id, key});
    co_return ToolOutcome::ok("План одобрен, режим «" + std::string(mode_label(next)) +
                                  "». Выполняй его по шагам, веди TodoWrite, в конце коротко отчитайся.",
                              Json{{"mode", key}});
}

}  // namespace kavra::agent
