#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/stream_event.hpp"
#include "llm/think_splitter.hpp"

namespace kavra::agent {

class CallIds;
class RunHost;
class RunState;

// Appends `text` to the last block when it is a text block (a missing or non-text "text"
// counts as empty), else appends a new text block.
void append_to_last_text(std::vector<Json>& blocks, std::string_view text);

// The web sources of an answer: the items with a text "url" of every "web_search_tool_result"
// block whose "content" is a list, in order, each url once (the first title wins; a missing
// or non-text title gives the url). Items are {"title", "url"}.
std::vector<Json> sources_of_block(const std::vector<Json>& blocks);

// A tool call the model made in this turn.
struct TurnToolCall {
    std::string id;
    std::string name;
    Json input = Json::object();
};

// What one model call produced, for the loop's decision after it.
struct TurnState {
    std::string reasoning;
    bool visible_text = false;  // a text delta that is not blank arrived
    bool sign_out = false;      // the service account refused the stored login
    bool server_block = false;
    bool steer_cut = false;     // the stream was cut because steering texts wait
    std::vector<TurnToolCall> tool_calls;
    std::optional<std::string> stop_reason;
    std::optional<std::string> error;
};

// Folds the events of one model call into the run's blocks and reports each change as an
// "agent" event. One per model call; used from the call's task only. Each event is folded
// under the run state's lock and emitted after the lock is released.
class TurnAssembler {
public:
    // `api_key` is masked as "***" in error texts when it has at least 6 characters after
    // trimming; `service` applies the service account's error rewriting. Each tool call is kept
    // under the id `call_ids` gives it (the server's when it is still free in the chat).
    TurnAssembler(RunHost& host, RunState& state, CallIds& call_ids, std::string chat_id, std::string msg_id,
                  std::optional<std::string> api_key, bool service);

    // Handles one event of the call; false tells the call to stop reading (steering texts
    // wait and nothing in the turn forbids the cut).
    bool apply_stream_event(llm::StreamEvent event);

    TurnState& turn() { return turn_; }
    const TurnState& turn() const { return turn_; }

private:
    void handle(llm::StreamEvent event);

    RunHost& host_;
    RunState& state_;
    CallIds& call_ids_;
    std::string chat_id_;
    std::string msg_id_;
    std::optional<std::string> api_key_;
    bool service_;
    llm::ThinkSplitter splitter_;
    TurnState turn_;
};

}  // namespace kavra::agent
