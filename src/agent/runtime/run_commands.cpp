/*
 * Turns JSON calls from the dispatcher into operations on live runs, and their results back into
 * JSON or an error. A handler checks its arguments one after another and returns at the first bad
 * one, before any run is touched. Replies, steering, mode changes and stops then work by chat id
 * on the shared Agent, while a start hands over to `start_run` and waits for it. Run data is
 * reached through the locking members of Run and RunState, so no lock is taken here.
 */
#include "agent/runtime/run_commands.hpp"

#include "agent/agent.hpp"
#include "agent/runtime/start_run.hpp"
#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "core/test_switches.hpp"
#include "core/text.hpp"

#include <cstdio>

namespace kavra::agent {

namespace {

using host::Call;

// Checks the shape of the reply, not the wording of the decision, and passes over members it does
// not know. Each failure is reported against the argument "reply", so the caller sees which
// argument was wrong.
Result<Reply> reply_from_json(const Call& call, const Json& value)
{
    if (!value.is_object())
        return call.invalid("reply", "invalid type: expected struct Reply");
    Reply reply;
    auto decision = value.find("decision");
    if (decision == value.end())
        return call.invalid("reply", "missing field `decision`");
    if (!decision->is_string())
        return call.invalid("reply", "invalid type for `decision`: expected a string");
    reply.decision = decision->get<std::string>();
    if (auto note = value.find("note"); note != value.end() && !note->is_null()) {
        if (!note->is_string())
            return call.invalid("reply", "invalid type for `note`: expected a string");
        reply.note = note->get<std::string>();
    }
    // Unlike the note, an explicit null is kept here: "answers":null gives a filled optional
    // holding JSON null, while "note":null leaves the note empty.
    if (auto answers = value.find("answers"); answers != value.end())
        reply.answers = *answers;
    return reply;
}

Agent& agent_of(Call& call)
{
    return call.app().state<Agent>();
}

}  // namespace

Result<void> deliver_reply(Agent& agent, std::string_view chat_id, const std::string& id, Reply reply)
{
    auto run = agent.run_of(chat_id);
    if (!run)
        return Error("ответ уже закончился");
    // `deliver` removes the question and sends in one locked step, so of two replies racing for
    // the same id one gets `none` and the other `not_waiting`. A vanished waiting side reads the
    // same to the user as a missing run.
    switch (run->deliver(id, std::move(reply))) {
    case DeliverFailure::none:
        return {};
    case DeliverFailure::not_waiting:
        return Error("на этот запрос уже ответили");
    case DeliverFailure::run_gone:
        return Error("ответ уже закончился");
    }
    // Reached only with a value outside the enum, since each enumerator returns above.
    return {};
}

Result<void> steer_run(Agent& agent, std::string_view chat_id, std::string_view text)
{
    // Trimmed before the run is looked up, so a text such as "  \n" reports the blank-text error
    // whether or not the chat has a run.
    auto trimmed = text::trim(text);
    if (trimmed.empty())
        return Error("пустое дополнение");
    auto run = agent.run_of(chat_id);
    if (!run)
        return Error("ответ уже закончился — отправьте как новый вопрос");
    run->push_steer(std::string(trimmed));
    return {};
}

OrderedJson runs_snapshot(Agent& agent)
{
    OrderedJson out = OrderedJson::array();
    for (const auto& live : agent.live_runs()) {
        // A start in progress has no state to show yet.
        if (!live.run)
            continue;
        const auto& run = live.run;
        // One call copies the whole state under one lock, so the blocks, questions and counts
        // belong to the same moment. The JSON is then built from the copy, and the run is not held
        // up meanwhile. `block_edits` is copied too but not reported.
        auto state = run->state().snapshot();
        OrderedJson outputs = OrderedJson::object();
        for (const auto& [id, text] : state.outputs)
            outputs[id] = text;
        OrderedJson blocks = OrderedJson::array();
        for (const auto& block : state.blocks)
            blocks.push_back(OrderedJson(block));
        OrderedJson asks = OrderedJson::array();
        for (const auto& ask : state.asks)
            asks.push_back(OrderedJson(ask));
        OrderedJson snapshot = OrderedJson::object();
        snapshot["blocks"] = std::move(blocks);
        snapshot["asks"] = std::move(asks);
        snapshot["outputs"] = std::move(outputs);
        // The key is present even when nothing runs, with null as its value.
        snapshot["running"] = state.running ? OrderedJson(*state.running) : OrderedJson(nullptr);
        snapshot["input"] = state.input;
        snapshot["output"] = state.output;
        snapshot["context"] = state.context;
        OrderedJson entry = OrderedJson::object();
        // The ids are const members of the run, so they can be read without a lock.
        entry["chatId"] = run->chat_id;
        entry["msgId"] = run->msg_id;
        entry["state"] = std::move(snapshot);
        out.push_back(std::move(entry));
    }
    return out;
}

void register_agent_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("agent_start", [](Call& call) -> boost::asio::awaitable<Result<Json>> {
        auto chat_id = call.arg<std::string>("chatId");
        if (!chat_id)
            co_return chat_id.error();
        auto msg_id = call.arg<std::string>("msgId");
        if (!msg_id)
            co_return msg_id.error();
        auto provider_id = call.arg<std::string>("providerId");
        if (!provider_id)
            co_return provider_id.error();
        auto model = call.arg<std::string>("model");
        if (!model)
            co_return model.error();
        // Missing options become an empty Json, so the parser decides about them in one place.
        Json raw_options = call.args().contains("options") ? call.args()["options"] : Json();
        auto options = parse_start_options(raw_options);
        if (!options)
            co_return call.invalid("options", options.error().message);
        // The four strings and the options are moved out here, so the results above must not be
        // read after this call.
        auto starting = start_run(call.app(), std::move(*chat_id), std::move(*msg_id), std::move(*provider_id),
                                  std::move(*model), std::move(*options));
        auto started = co_await std::move(starting);
        if (!started)
            co_return started.error();
        co_return Json(nullptr);
    });

    dispatcher.add_sync("agent_reply", [](Call& call) -> Result<Json> {
        auto chat_id = call.arg<std::string>("chatId");
        if (!chat_id)
            return chat_id.error();
        auto id = call.arg<std::string>("id");
        if (!id)
            return id.error();
        // Taken as raw JSON so that `reply_from_json` can name the member that is wrong.
        auto raw = call.arg<Json>("reply");
        if (!raw)
            return raw.error();
        auto reply = reply_from_json(call, *raw);
        if (!reply)
            return reply.error();
        auto delivered = deliver_reply(agent_of(call), *chat_id, *id, std::move(*reply));
        if (!delivered)
            return delivered.error();
        return Json(nullptr);
    });

    dispatcher.add_sync("agent_steer", [](Call& call) -> Result<Json> {
        auto chat_id = call.arg<std::string>("chatId");
        if (!chat_id)
            return chat_id.error();
        auto text = call.arg<std::string>("text");
        if (!text)
            return text.error();
        auto steered = steer_run(agent_of(call), *chat_id, *text);
        if (!steered)
            return steered.error();
        // The note leaves no other trace until the run's next model call: live checks of the
        // real program wait for this line before they let the running turn end.
        if (test_switches_on())
            std::fprintf(stderr, "steer taken\n");
        return Json(nullptr);
    });

    dispatcher.add_sync("agent_set_mode", [](Call& call) -> Result<Json> {
        auto chat_id = call.arg<std::string>("chatId");
        if (!chat_id)
            return chat_id.error();
        auto mode = call.arg<std::string>("mode");
        if (!mode)
            return mode.error();
        // A chat without a live run is not an error: the call still answers null. A mode word that
        // does not parse becomes the default mode, and publishing the mode already in force does
        // not wake the agent loop.
        if (auto run = agent_of(call).run_of(*chat_id))
            run->mode->publish(parse_permission_mode(*mode).value_or(PermissionMode::default_mode));
        return Json(nullptr);
    });

    dispatcher.add_sync("agent_stop", [](Call& call) -> Result<Json> {
        auto chat_id = call.arg<std::string>("chatId");
        if (!chat_id)
            return chat_id.error();
        // Nothing comes back from the stop, so the caller gets null whether or not there was a
        // task to abort.
        stop_run(agent_of(call), *chat_id);
        return Json(nullptr);
    });

    dispatcher.add_sync("agent_runs", [](Call& call) -> Result<Json> {
        return host::ordered_result(runs_snapshot(agent_of(call)));
    });
}

}  // namespace kavra::agent
