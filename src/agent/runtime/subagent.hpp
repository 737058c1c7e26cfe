#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "agent/runtime/run.hpp"
#include "agent/runtime/tool_outcome.hpp"

// A sub-agent: a second agent run nested inside the parent's `Agent` call, with a fresh
// context, its own system text and a restricted tool list. It runs through the same loop and
// tool handling as the chat's run; only its questions and one progress line per tool call
// reach the user, and its final text comes back as the call's result.
namespace kavra::agent {

struct LoopSeams;
struct RunParams;

// The sub-run's parameters, made from the parent's: at most 60 steps, the task as its only
// (untrimmed) user message, `tools` as its allowed tools, `system_text` (with the parent's
// project instructions after an empty line) as its whole system text, and no sub-agents,
// manual compaction, MCP or desktop. The parent's sub-agent model, when set, replaces the
// provider and model, turns reasoning off and caps the window at 128,000 tokens. Everything
// else (mode watch, hooks, skills, files, remote target, background tasks, …) is shared.
RunParams subagent_params(const RunParams& parent, std::string task, std::string system_text,
                          std::vector<std::string> tools);

// The host of a sub-run. Questions, rule memory, sign-out and the settling of questions go
// to the parent's host; a tool call of the sub-run shows as one "output" line on the parent's
// `Agent` call; every other event, checkpoint, to-do list and steering is kept from the user.
// Borrows the parent's host, which outlives it (the sub-run lives inside the parent's call).
class SubagentHost final : public RunHost {
public:
    SubagentHost(std::string chat_id, std::string msg_id, std::string tool_use_id, RunHost& parent);

    void emit(const AgentEvent& event) override;
    boost::asio::awaitable<void> save_message(std::string status, RunSnapshot state,
                                              std::optional<std::string> error) override;
    boost::asio::awaitable<bool> save_step(RunStep step) override;
    boost::asio::awaitable<Reply> ask(Json request, std::string id) override;
    void resolve_ask(const std::string& id, Reply reply) override;
    void remember_rule(std::string rule) override;
    void save_todos(Json todos) override;
    void sign_out() override;
    std::vector<std::string> take_steers() override;
    bool has_steers() override;

private:
    std::string chat_id_;
    std::string msg_id_;
    std::string tool_use_id_;
    RunHost& parent_;
};

// The progress line of a sub-run's block: "→ {summary}\n" for a tool call, "→ {name} {first
// input string}\n" for a server tool call, nothing for any other block.
std::optional<std::string> subagent_progress_line(const Json& block);

// Runs the sub-run to its end on the caller's task, with a fresh state under a
// `SubagentHost`, over `seams`. The outcome's text is the last non-blank text block,
// trimmed ("Субагент закончил без отчёта." when there is none; "Субагент остановился с
// ошибкой: …" when the loop failed); its meta holds the sub-run's blocks ("steps"), its
// tool calls, tokens, `kind` ("type") and its model when it differs from the parent's. A
// stop of the parent cancels it at its point of waiting.
boost::asio::awaitable<ToolOutcome> run_subagent(const RunParams& params, const RunParams& parent,
                                                 RunHost& parent_host, std::string tool_use_id, std::string kind,
                                                 const LoopSeams& seams);

}  // namespace kavra::agent
