#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/tool_call_handler.hpp"
#include "agent/runtime/tool_outcome.hpp"
#include "llm/attachment.hpp"
#include "llm/chat_options.hpp"

namespace kavra {
class Runtime;
struct Timing;
}  // namespace kavra

namespace kavra::agent {

class RunHost;
class RunState;
struct RunParams;

// What a compaction of the context works with. Everything is owned by the loop.
struct CompactionRequest {
    const RunParams& params;
    RunHost& host;
    RunState& state;
    const std::vector<ToolSpec>& tools;
    std::string instructions;  // the `compact` text of a manual compaction, empty otherwise
};

// Summarises the conversation into a compaction block of the run; on success the block is
// added, `context` is 0, "block" is emitted and the message saved. Gives the error text on
// failure, none on success.
using CompactHistory = std::function<boost::asio::awaitable<std::optional<std::string>>(const CompactionRequest&)>;

// The parts of the loop that other pieces provide; tests replace them.
struct LoopSeams {
    ToolCallHandler handle_tool_call;
    CompactHistory compact_history;
    std::chrono::seconds model_response_limit{300};
    std::chrono::milliseconds mcp_wait{15000};
    // When set, attachment files of the conversation are read on its blocking pool.
    Runtime* runtime = nullptr;
};

// The seams of the program: the production tool-call handler, `compact_history` and the
// durations of `timing`; conversions run on `runtime`'s blocking pool when given.
LoopSeams production_loop_seams(const Timing& timing, Runtime* runtime);

// The body of one agent run: builds the tool list, runs a manual compaction or the prompt
// hooks, then steps (compaction check, model call, checkpoint, tool calls, stop rules) until
// the run ends. Gives none for a normal end and the error text otherwise; a stop cancels it
// at its point of waiting (the cancellation is never swallowed). Checkpoints the run's state
// with `save_step` after every model call and every tool result.
boost::asio::awaitable<std::optional<std::string>> run_loop(const RunParams& params, RunHost& host, RunState& state,
                                                            const LoopSeams& seams);

// The run body the run spine spawns, over `seams`.
RunBody make_run_body(LoopSeams seams);

// The run's tools as a model request offers them.
std::vector<llm::ToolSpec> to_llm_tools(const std::vector<ToolSpec>& tools);

// The reader of the conversation's attachment files for the model requests of a run; a file
// removed since it was attached reads as missing (sent as a note), not as a failure. Empty when
// the run has no reader.
llm::ReadAttachment attachment_reader(const RunParams& params);

// The phrases of a context overflow, matched in the lower-cased error text.
bool is_context_overflow(std::string_view error);

}  // namespace kavra::agent
