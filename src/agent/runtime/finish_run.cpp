#include "agent/runtime/finish_run.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "agent/agent.hpp"
#include "host/app.hpp"
#include "host/power.hpp"
#include "chats/chat_store.hpp"
#include "chats/written_chats.hpp"
#include "core/text.hpp"
#include "llm/error_texts.hpp"

namespace kavra::agent {

namespace {

// The text of `field` of a block of `type` when it is not blank; null otherwise.
const std::string* block_text(const Json& block, std::string_view type, const char* field)
{
    if (!block.is_object())
        return nullptr;
    auto t = block.find("type");
    if (t == block.end() || !t->is_string() || t->get_ref<const std::string&>() != type)
        return nullptr;
    auto f = block.find(field);
    if (f == block.end() || !f->is_string())
        return nullptr;
    const auto& text = f->get_ref<const std::string&>();
    return text::is_blank(text) ? nullptr : &text;
}

// Calls `each` with the texts of `field` that are not blank in the blocks of `type`, in order.
template<typename F>
void for_each_block_text(std::span<const Json> blocks, std::string_view type, const char* field, F&& each)
{
    for (const auto& block : blocks) {
        if (const std::string* text = block_text(block, type, field))
            each(*text);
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

bool is_search_result(const Json& block)
{
    if (!block.is_object())
        return false;
    auto type = block.find("type");
    return type != block.end() && type->is_string() && type->get_ref<const std::string&>() == "web_search_tool_result";
}

// Adds the sources of `block` not seen yet to `out`.
void add_sources(const Json& block, std::vector<Json>& out, std::set<std::string>& seen)
{
    if (!is_search_result(block))
        return;
    auto content = block.find("content");
    if (content == block.end() || !content->is_array())
        return;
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

}  // namespace

const std::string* content_text_of(const Json& block)
{
    return block_text(block, "text", "text");
}

const std::string* reasoning_text_of(const Json& block)
{
    return block_text(block, "thinking", "thinking");
}

std::vector<Json> sources_of_blocks(const std::vector<Json>& blocks)
{
    std::vector<Json> out;
    std::set<std::string> seen;
    for (const auto& block : blocks)
        add_sources(block, out, seen);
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

namespace {

// The non-blank texts of `field` in the blocks of `type` among `blocks`, in order.
std::vector<std::string_view> block_texts(std::span<const Json> blocks, std::string_view type, const char* field)
{
    std::vector<std::string_view> out;
    for_each_block_text(blocks, type, field, [&](const std::string& text) { out.emplace_back(text); });
    return out;
}

// `texts` joined by blank lines, after a blank line when they follow other text.
std::string join_texts(const std::vector<std::string_view>& texts, bool after_text)
{
    std::string out;
    for (auto text : texts) {
        if (after_text || !out.empty())
            out += "\n\n";
        out += text;
    }
    return out;
}

// The length of the common start of two texts, moved back to a character boundary of `after`.
std::size_t common_start(std::string_view before, std::string_view after)
{
    std::size_t n = std::min(before.size(), after.size());
    std::size_t at = static_cast<std::size_t>(
        std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(n), after.begin()).first -
        before.begin());
    while (at > 0 && at < after.size() && (static_cast<unsigned char>(after[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// The last non-blank text of `field` in the blocks of `type` among `kept_blocks`. `known`, when
// given, is where the run counted it (none: no such block); it is taken when the block there
// does hold such a text, so a step need not look through every block it keeps.
std::optional<std::string_view> last_kept_text(std::span<const Json> kept_blocks, std::string_view type,
                                               const char* field,
                                               const std::optional<std::optional<std::size_t>>& known)
{
    if (known) {
        if (!*known)
            return std::nullopt;
        if (**known < kept_blocks.size()) {
            if (const std::string* text = block_text(kept_blocks[**known], type, field))
                return std::string_view(*text);
        }
    }
    for (std::size_t i = kept_blocks.size(); i-- > 0;) {
        if (const std::string* text = block_text(kept_blocks[i], type, field))
            return std::string_view(*text);
    }
    return std::nullopt;
}

// Where a step changes one joined text of a message (content or reasoning) and its new end.
// The text joins the texts of the message's blocks, so the blocks the step keeps keep the text
// before the joined texts of the blocks it replaces: that start is found from those texts
// alone, not from the whole answer.
void step_text(const std::string& now, std::span<const Json> kept_blocks, std::span<const Json> replaced,
               std::span<const Json> added, std::string_view type, const char* field,
               const std::optional<std::optional<std::size_t>>& last_kept, std::size_t& from, std::string& tail)
{
    const auto old_texts = block_texts(replaced, type, field);
    std::size_t old_size = 0;
    for (auto text : old_texts)
        old_size += text.size() + 2;
    std::optional<std::size_t> kept;
    if (kept_blocks.empty()) {
        kept = 0;
    } else if (old_texts.empty()) {
        kept = now.size();
    } else if (now.size() + 2 == old_size) {
        kept = 0;  // no text before the replaced blocks' texts
    } else if (now.size() >= old_size) {
        kept = now.size() - old_size;
    }
    std::string old_joined;
    if (kept) {
        old_joined = join_texts(old_texts, *kept > 0);
        if (std::string_view(now).substr(*kept) != old_joined)
            kept.reset();
    }
    if (kept) {
        // The text kept must end in the last text of the blocks kept (and be empty without one).
        const std::optional<std::string_view> last = last_kept_text(kept_blocks, type, field, last_kept);
        if (last ? !std::string_view(now).substr(0, *kept).ends_with(*last) : *kept != 0)
            kept.reset();
    }
    if (!kept) {
        // A text that does not end in its blocks' texts was written by other hands: joined
        // again whole, as a write of the whole message would.
        auto texts = block_texts(kept_blocks, type, field);
        auto more = block_texts(added, type, field);
        texts.insert(texts.end(), more.begin(), more.end());
        std::string joined = join_texts(texts, false);
        from = common_start(now, joined);
        tail = joined.substr(from);
        return;
    }
    std::string new_joined = join_texts(block_texts(added, type, field), *kept > 0);
    const std::size_t same = common_start(old_joined, new_joined);
    from = *kept + same;
    tail = new_joined.substr(same);
}

}  // namespace

Result<void> journal_run_step(chats::LocalChats& store, std::string_view chat_id, std::string_view msg_id,
                              std::string_view model, const RunStep& step, std::int64_t created_at)
{
    if (auto valid = chats::validate_chat_id(chat_id); !valid)
        return valid.error();
    return store.journal_step(chat_id, msg_id, [&](const chats::LocalMessage* now) -> Result<chats::MessageStep> {
        const std::size_t had = now ? now->blocks.size() : 0;
        if (step.blocks_from > had)
            return Error(ErrorCode::failed, "ответ в чате короче сохранённого шага",
                         "the step keeps more blocks than the message has");
        chats::MessageStep out;
        out.blocks_from = step.blocks_from;
        chats::LocalMessage& tail = out.tail;
        tail.id = std::string(msg_id);
        if (now) {
            tail.role = now->role;
            tail.model = now->model;
            tail.created_at = now->created_at;
            tail.attachments = now->attachments;
        } else {
            tail.role = "assistant";
            tail.model = std::string(model);
            tail.created_at = created_at;
        }
        static const std::string none;
        std::span<const Json> all = now ? std::span<const Json>(now->blocks) : std::span<const Json>();
        const auto kept = all.first(step.blocks_from);
        const auto replaced = all.subspan(step.blocks_from);
        std::optional<std::optional<std::size_t>> last_content;
        std::optional<std::optional<std::size_t>> last_reasoning;
        if (step.kept_texts) {
            // Said, even when it says there is none.
            last_content.emplace(step.kept_texts->content);
            last_reasoning.emplace(step.kept_texts->reasoning);
        }
        step_text(now ? now->content : none, kept, replaced, step.blocks, "text", "text", last_content,
                  out.content_from, tail.content);
        step_text(now ? now->reasoning : none, kept, replaced, step.blocks, "thinking", "thinking", last_reasoning,
                  out.reasoning_from, tail.reasoning);
        // Sources come from search results: unless the step adds or replaces one, they stay.
        auto searches = [](std::span<const Json> blocks) {
            return std::any_of(blocks.begin(), blocks.end(), is_search_result);
        };
        if (now && !searches(replaced) && !searches(step.blocks) && step.blocks_from > 0) {
            tail.sources = now->sources;
        } else {
            std::set<std::string> seen;
            for (const auto& block : kept)
                add_sources(block, tail.sources, seen);
            for (const auto& block : step.blocks)
                add_sources(block, tail.sources, seen);
        }
        tail.blocks = step.blocks;
        tail.status = std::string(status_streaming);
        if (step.input != 0 || step.output != 0)
            tail.usage = Json{{"context", step.context}, {"input", step.input}, {"output", step.output}};
        return out;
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
