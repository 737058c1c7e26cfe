#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kavra::chats {
class LocalChats;
}

// The end of a run: the writes of the run's message and of its two chat fields, and the
// watcher that turns the end of the run's task into the final message and the "end" event.
namespace kavra::agent {

// Writes the run's assistant message into the chat under the store's lock (blocking).
// A new message gets id, role "assistant", the model, `created_at` and no attachments;
// an existing one keeps them. Sets blocks, content, reasoning, sources, status, error and
// usage (only when input or output is not zero). Fails with the store's text, e.g.
// "чат не найден — возможно, его удалили".
Result<void> write_run_message(chats::LocalChats& store, std::string_view chat_id, std::string_view msg_id,
                               std::string_view model, std::string_view status, const RunSnapshot& state,
                               const std::optional<std::string>& error, std::int64_t created_at);
// The same message as `write_run_message` writes, as a step of a run still going: appended to
// the message's journal (only what changed since the last step), the chat file left as it is
// until the run's last write folds the journal in.
Result<void> journal_run_message(chats::LocalChats& store, std::string_view chat_id, std::string_view msg_id,
                                 std::string_view model, std::string_view status, const RunSnapshot& state,
                                 const std::optional<std::string>& error, std::int64_t created_at);

// The same step told as what changed (the blocks from `step.blocks_from` on, the ones before as
// the journal's last step has them): costs what the step changed however long the answer is,
// when the step says which kept blocks hold the last texts (`step.kept_texts`); without that
// it looks through the kept blocks for them. Fails, writing nothing, when the message has
// fewer blocks than the step keeps.
Result<void> journal_run_step(chats::LocalChats& store, std::string_view chat_id, std::string_view msg_id,
                              std::string_view model, const RunStep& step, std::int64_t created_at);

// Appends an allow rule to the chat unless an equal text is there; failures end it silently.
void add_chat_rule(chats::LocalChats& store, std::string_view chat_id, const std::string& rule);
// Replaces the chat's to-do list; failures end it silently.
void write_chat_todos(chats::LocalChats& store, std::string_view chat_id, const Json& todos);

// The text a block adds to its message's content (the "text" of a "text" block) or reasoning
// (the "thinking" of a "thinking" block) when it is not blank; null when it adds none.
const std::string* content_text_of(const Json& block);
const std::string* reasoning_text_of(const Json& block);

// The web sources of an answer's search-result blocks, first occurrence of each url.
std::vector<Json> sources_of_blocks(const std::vector<Json>& blocks);

// How a run's task ended.
struct RunOutcome {
    std::string status;
    std::optional<std::string> error;
};
// "stopped" when the abort fired (whatever the task then reported), "done" for no error,
// "error" with the body's text, or "ответ прервался: {}" for any other failure.
RunOutcome run_outcome(bool aborted, std::exception_ptr failure, const std::optional<std::string>& body_error);

class AppHost;
class Agent;

// The watcher's steps after the task ended: writes the final message, removes the run from
// the registry (only its own entry), counts the run out of keep-awake, takes the leftover
// steering texts and emits "end", the run's last event.
boost::asio::awaitable<void> finish_run(Agent& agent, std::shared_ptr<AppHost> host, RunOutcome outcome);

}  // namespace kavra::agent
