#include "agent/runtime/finish_run.hpp"

#include <algorithm>
#include <set>

#include "agent/agent.hpp"
#include "host/app.hpp"
#include "host/power.hpp"
#include "chats/chat_store.hpp"
#include "chats/written_chats.hpp"
#include "core/text.hpp"
#include "llm/error_texts.hpp"

namespace kavra::agent {

namespace {

// Calls `each` with the texts of `field` that are not blank in the blocks of `type`, in order.
template<typename F>
void for_each_block_text(const std::vector<Json>& blocks, std::string_view type, const char* field, F&& each)
{
    for (const auto& block : blocks) {
        if (!block.is_object())
            continue;
        auto t = block.find("type");
        if (t == block.end() || !t->is_string() || t->get_ref<const std::string&>() != type)
            continue;
        auto f = block.find(field);
        if (f == block.end() || !f->is_string())
            continue;
        const auto& text = f->get_ref<const std::string&>();
        if (text::is_blank(text))
            continue;
        each(text);
    }
}

// Sets `target` to those texts joined by blank lines. A target that holds them already is left
// as it is: an answer of megabytes is checked in place, not built again.
void set_joined_texts(std::string& target, const std::vector<Json>& blocks, std::string_view type, const char* field)
{
    std::string_view rest = target;
    bool same = true;
    bool first = true;
    for_each_block_text(blocks, type, field, [&](const std::string& text) {
        if (!same)
            return;
        if (!first) {
            same = rest.starts_with("\n\n");
            if (!same)
                return;
            rest.remove_prefix(2);
        }
        first = false;
        same = rest.starts_with(text);
        if (same)
            rest.remove_prefix(text.size());
    });
    if (same && rest.empty())
        return;
    target.clear();
    first = true;
    for_each_block_text(blocks, type, field, [&](const std::string& text) {
        if (!first)
            target += "\n\n";
        target += text;
        first = false;
    });
}

// Makes `target` equal to `blocks`, copying only the blocks that differ: a checkpoint of a
// long answer mostly finds all but the last few written already.
void set_blocks(std::vector<Json>& target, const std::vector<Json>& blocks)
{
    target.resize(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!chats::same_json(target[i], blocks[i]))
            target[i] = blocks[i];
    }
}

}  // namespace

std::vector<Json> sources_of_blocks(const std::vector<Json>& blocks)
{
    std::vector<Json> out;
    std::set<std::string> seen;
    for (const auto& block : blocks) {
        if (!block.is_object() || block.value("type", Json()) != "web_search_tool_result")
            continue;
        auto content = block.find("content");
        if (content == block.end() || !content->is_array())
            continue;
        for (const auto& item : *content) {
            if (!item.is_object())
                continue;
            auto url = item.find("url");
            if (url == item.end() || !url->is_string())
                continue;
            const auto& u = url->get_ref<const std::string&>();
            if (!seen.insert(u).second)
                continue;
            auto title = item.find("title");
            Json source = Json::object();
            source["title"] = (title != item.end() && title->is_string()) ? *title : Json(u);
            source["url"] = u;
            out.push_back(std::move(source));
        }
    }
    return out;
}

namespace {

// Puts the run's state into its message in `chat`, making the message when it is not there.
void put_run_state(chats::LocalChat& chat, std::string_view msg_id, std::string_view model, std::string_view status,
                   const RunSnapshot& state, const std::optional<std::string>& error, std::int64_t created_at)
{
    chats::LocalMessage* message = nullptr;
    for (auto& m : chat.messages)
        if (m.id == msg_id) {
            message = &m;
            break;
        }
    if (!message) {
        chats::LocalMessage fresh;
        fresh.id = std::string(msg_id);
        fresh.role = "assistant";
        fresh.model = std::string(model);
        fresh.created_at = created_at;
        chat.messages.push_back(std::move(fresh));
        message = &chat.messages.back();
    }
    set_blocks(message->blocks, state.blocks);
    set_joined_texts(message->content, state.blocks, "text", "text");
    set_joined_texts(message->reasoning, state.blocks, "thinking", "thinking");
    message->sources = sources_of_blocks(state.blocks);
    message->status = std::string(status);
    message->error = error;
    if (state.input != 0 || state.output != 0)
        message->usage = Json{{"context", state.context}, {"input", state.input}, {"output", state.output}};
    else
        message->usage.reset();
}

}  // namespace

Result<void> write_run_message(chats::LocalChats& store, std::string_view chat_id, std::string_view msg_id,
                               std::string_view model, std::string_view status, const RunSnapshot& state,
                               const std::optional<std::string>& error, std::int64_t created_at)
{
    if (auto valid = chats::validate_chat_id(chat_id); !valid)
        return valid.error();
    return store.update_chat(chat_id, [&](chats::LocalChat& chat) -> Result<void> {
        put_run_state(chat, msg_id, model, status, state, error, created_at);
        return {};
    });
}

Result<void> journal_run_message(chats::LocalChats& store, std::string_view chat_id, std::string_view msg_id,
                                 std::string_view model, std::string_view status, const RunSnapshot& state,
                                 const std::optional<std::string>& error, std::int64_t created_at)
{
    if (auto valid = chats::validate_chat_id(chat_id); !valid)
        return valid.error();
    return store.journal_message(chat_id, msg_id, [&](chats::LocalChat& chat) -> Result<void> {
        put_run_state(chat, msg_id, model, status, state, error, created_at);
        return {};
    });
}

void add_chat_rule(chats::LocalChats& store, std::string_view chat_id, const std::string& rule)
{
    if (!chats::validate_chat_id(chat_id))
        return;
    (void)store.update_chat(chat_id, [&](chats::LocalChat& chat) -> Result<void> {
        for (const auto& existing : chat.meta.allow)
            if (existing == rule)
                return Error(ErrorCode::failed, "already there");
        chat.meta.allow.push_back(rule);
        return {};
    });
}

void write_chat_todos(chats::LocalChats& store, std::string_view chat_id, const Json& todos)
{
    if (!chats::validate_chat_id(chat_id))
        return;
    (void)store.update_chat(chat_id, [&](chats::LocalChat& chat) -> Result<void> {
        chat.meta.todos = todos;
        return {};
    });
}

RunOutcome run_outcome(bool aborted, std::exception_ptr failure, const std::optional<std::string>& body_error)
{
    if (aborted)
        return {std::string(status_stopped), std::nullopt};
    if (failure)
        return {std::string(status_error), llm::ended_abnormally_text(failure)};
    if (body_error)
        return {std::string(status_error), body_error};
    return {std::string(status_done), std::nullopt};
}

boost::asio::awaitable<void> finish_run(Agent& agent, std::shared_ptr<AppHost> host, RunOutcome outcome)
{
    auto run = host->run();
    RunSnapshot final_state;
    run->state().with([&](RunSnapshot& s) {
        final_state.blocks = s.blocks;
        final_state.input = s.input;
        final_state.output = s.output;
        final_state.context = s.context;
    });
    {
        auto save = host->save_message(outcome.status, std::move(final_state), outcome.error);
        co_await std::move(save);
    }
    agent.remove_if_current(run->chat_id, run->number);
    if (auto power = host->app().try_state<host::Power>()) {
        auto held = power->lock();
        // The end that brings the count to zero turns keep-awake off, whatever the setting.
        power->run_ended(held);
    }
    auto notes = run->take_steers();
    host->emit(ev::End{run->chat_id, run->msg_id, outcome.status, outcome.error, std::move(notes)});
}

}  // namespace kavra::agent
