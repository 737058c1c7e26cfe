#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permission_mode.hpp"
#include "agent/runtime/agent_event.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/run_state.hpp"

namespace kavra::host {
class App;
}

// One live agent run: its record, its live state and the host operations through which the
// agent loop and the tool handling reach the outside world.
namespace kavra::agent {

struct AgentServices;

// The user's answer to one question. An empty decision (the question went away) counts as
// a refusal everywhere.
struct Reply {
    std::string decision;  // "allow", "always" or "deny"
    std::optional<std::string> note;
    std::optional<Json> answers;
};

// The live picture of a run, under the names `agent_runs` reports.
struct RunSnapshot {
    std::vector<Json> blocks;
    // How often each block was changed in place through `edit_block` (no entry: never).
    std::vector<std::uint64_t> block_edits;
    std::vector<Json> asks;
    std::optional<std::string> running;
    std::map<std::string, std::string> outputs;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t context = 0;
};

// A block of the run to change in place. Blocks are otherwise only added at the end, and only
// the last one grows as text streams into it; every other change of a block goes through here
// and is counted, so the run loop's copy of the blocks is brought up to date without comparing
// them.
inline Json& edit_block(RunSnapshot& s, std::size_t index)
{
    if (s.block_edits.size() <= index)
        s.block_edits.resize(index + 1);
    ++s.block_edits[index];
    return s.blocks.at(index);
}
inline std::uint64_t block_edit_count(const RunSnapshot& s, std::size_t index)
{
    return index < s.block_edits.size() ? s.block_edits[index] : 0;
}

// The run's live state behind its own lock. `with` runs a short change or copy under the
// lock; never await inside it and never take another lock there.
class RunState final : public llm::RunState {
public:
    explicit RunState(bool service_account = false) : service_(service_account) {}

    template<typename F>
    decltype(auto) with(F&& change)
    {
        std::lock_guard held(mutex_);
        return change(data_);
    }
    RunSnapshot snapshot() const
    {
        std::lock_guard held(mutex_);
        return data_;
    }

    void add_tokens(std::uint64_t input, std::uint64_t output) override
    {
        std::lock_guard held(mutex_);
        data_.input += input;
        data_.output += output;
    }
    bool uses_service_account() const override { return service_; }

private:
    mutable std::mutex mutex_;
    RunSnapshot data_;
    bool service_;
};

// A single-value watch of the run's permission mode. The run publishes; the agent loop
// reads the current value and may wait for a change. Thread-safe; one waiter at a time.
class ModeWatch {
public:
    explicit ModeWatch(PermissionMode initial);
    ~ModeWatch();

    PermissionMode current() const;
    // Every published change increments the version.
    std::uint64_t version() const;
    // Sets the mode; wakes the waiter and returns true only when the value changed.
    bool publish(PermissionMode mode);
    // Completes once the version is newer than `seen`; cancellable.
    boost::asio::awaitable<PermissionMode> changed(std::uint64_t seen);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Aborts a spawned run task: the task's work is dropped at its next point of waiting.
class AbortHandle {
public:
    virtual ~AbortHandle() = default;
    virtual void abort() = 0;
};

// The one-shot channel of one waiting question.
class ReplySlot {
public:
    explicit ReplySlot(const boost::asio::any_io_executor& executor);
    ~ReplySlot();
    // Sends the reply once; false when the waiting side is gone or already answered.
    bool send(Reply reply);
    // Closes the channel: the waiter gets an empty reply.
    void close();
    // Waits for the reply (empty decision when closed); cancellation propagates.
    boost::asio::awaitable<Reply> wait();
    bool waiting() const { return waiting_.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> waiting_{true};
};

// Why a reply could not be delivered.
enum class DeliverFailure { none, not_waiting, run_gone };

// One live run, shared among the registry, the run task, its host, the watcher and any
// command that looked it up. Each lock is held only for a short copy or change.
class Run {
public:
    Run(std::string chat_id, std::string msg_id, std::string model, std::uint64_t number,
        std::shared_ptr<ModeWatch> mode, bool service_account = false);
    ~Run();

    const std::string chat_id;
    const std::string msg_id;
    const std::string model;  // trimmed
    const std::uint64_t number;
    const std::shared_ptr<ModeWatch> mode;
    RunState& state() { return *state_; }
    std::shared_ptr<RunState> shared_state() { return state_; }

    // Steering texts, in arrival order.
    void push_steer(std::string text);
    std::vector<std::string> take_steers();
    bool has_steers();

    // Questions waiting for a reply. `open_question` replaces (closing) an older slot of
    // the same id.
    std::shared_ptr<ReplySlot> open_question(const std::string& id, const boost::asio::any_io_executor& executor);
    // Removes the question and sends the reply under the `pending` lock, so a question is
    // answered at most once.
    DeliverFailure deliver(const std::string& id, Reply reply);

    // The abort handle of the spawned task; empty before the spawn and after a stop.
    void set_task(std::shared_ptr<AbortHandle> task);
    std::shared_ptr<AbortHandle> take_task();
    // True once a stop took the task's abort handle and fired it.
    bool aborted() const { return aborted_.load(); }
    void mark_aborted() { aborted_.store(true); }

private:
    std::shared_ptr<RunState> state_;
    std::mutex steers_mutex_;
    std::vector<std::string> steers_;
    std::mutex pending_mutex_;
    std::map<std::string, std::shared_ptr<ReplySlot>> pending_;
    std::mutex task_mutex_;
    std::shared_ptr<AbortHandle> task_;
    std::atomic<bool> aborted_{false};
};

// The status words of a run's message.
inline constexpr std::string_view status_streaming = "streaming";
inline constexpr std::string_view status_done = "done";
inline constexpr std::string_view status_stopped = "stopped";
inline constexpr std::string_view status_error = "error";

// A step of a run still going, as a checkpoint tells it: the run's blocks from `blocks_from`
// on (the ones before it are as the last step the host kept had them) and the three counts.
struct RunStep {
    std::size_t blocks_from = 0;
    std::vector<Json> blocks;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t context = 0;
    // Of the blocks before `blocks_from`, the last one whose text goes into the message's
    // content and the last one whose text goes into its reasoning (none: no such block), as
    // the run counted them when it added the blocks. Without it the writer of the step looks
    // through those blocks itself, which costs as much as the answer is long.
    struct KeptTexts {
        std::optional<std::size_t> content;
        std::optional<std::size_t> reasoning;
    };
    std::optional<KeptTexts> kept_texts;
};

// The nine operations through which a run reaches the outside world, in this order. The
// chat run's host is AppHost; a sub-agent's host forwards to its parent.
class RunHost {
public:
    virtual ~RunHost() = default;
    // Emits one "agent" event; synchronous, from any thread, never fails.
    virtual void emit(const AgentEvent& event) = 0;
    // Writes the run's message (status "streaming", "done", "stopped" or "error"; only the
    // blocks and the three counts of `state` are written) on the blocking pool and completes
    // when written. Failures are logged, never reported.
    virtual boost::asio::awaitable<void> save_message(std::string status, RunSnapshot state,
                                                      std::optional<std::string> error) = 0;
    // Writes a step of the run as `save_message` with status "streaming" writes it, and tells
    // whether the host kept it as the base of the next step: when it did, the next step may
    // start its blocks where this one's changes ended; when not, it carries them all. The
    // default writes the step through `save_message` and keeps no base, so every step it gets
    // starts at the first block.
    virtual boost::asio::awaitable<bool> save_step(RunStep step);
    // Registers the question (AskRequest JSON with its "id"), emits "ask", notifies when no
    // window has focus, and waits for the reply; cancellable.
    virtual boost::asio::awaitable<Reply> ask(Json request, std::string id) = 0;
    // Answers a waiting question from inside the run; an unknown id is dropped.
    virtual void resolve_ask(const std::string& id, Reply reply) = 0;
    // Adds an allow rule to the chat in the background.
    virtual void remember_rule(std::string rule) = 0;
    // Emits "todos" and stores the list in the chat in the background.
    virtual void save_todos(Json todos) = 0;
    // Signs the user out of the service account.
    virtual void sign_out() = 0;
    virtual std::vector<std::string> take_steers() = 0;
    virtual bool has_steers() = 0;
};

// The host of a run started in a chat.
class AppHost final : public RunHost {
public:
    AppHost(host::App& app, std::shared_ptr<AgentServices> services, std::shared_ptr<Run> run);

    void emit(const AgentEvent& event) override;
    boost::asio::awaitable<void> save_message(std::string status, RunSnapshot state,
                                              std::optional<std::string> error) override;
    // Appends the step to the chat's journal: only what it changed is written.
    boost::asio::awaitable<bool> save_step(RunStep step) override;
    boost::asio::awaitable<Reply> ask(Json request, std::string id) override;
    void resolve_ask(const std::string& id, Reply reply) override;
    void remember_rule(std::string rule) override;
    void save_todos(Json todos) override;
    void sign_out() override;
    std::vector<std::string> take_steers() override;
    bool has_steers() override;

    const std::shared_ptr<Run>& run() const { return run_; }
    host::App& app() const { return app_; }

private:
    host::App& app_;
    std::shared_ptr<AgentServices> services_;
    std::shared_ptr<Run> run_;
};

// Turns every queued steering text into a note block ({"type":"note","text"}), appends it to
// the state's blocks and emits "block" with it, in order. With `cut_reasoning` (the steering
// cut a model turn), each note carries "in_reasoning" (no visible text yet and reasoning not
// blank) and the first also "reasoning" (trimmed; longer than 6,000 characters: "…" and its
// last 6,000) and "wrote" (`visible_text`). Returns whether there was any text.
bool inject_steers(RunHost& host, RunState& state, const std::string& chat_id, const std::string& msg_id,
                   const std::optional<std::string>& cut_reasoning = std::nullopt, bool visible_text = false);

// Aborts the chat's run task when it has one that was not stopped yet; otherwise nothing.
class Agent;
void stop_run(Agent& agent, std::string_view chat_id);

}  // namespace kavra::agent
