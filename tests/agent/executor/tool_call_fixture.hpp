#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/agent_event.hpp"
#include "agent/runtime/handle_tool_call.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/tools/executor.hpp"
#include "agent/tools/local_files.hpp"
#include "agent/tools/read_stamps.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "support/agent/fake_services.hpp"
#include "support/temp_dir.hpp"

// A run in chat "c1" answering as "m1" with a project in a temporary folder, a host whose
// questions wait for real replies (as the application's host does), and a private
// io_context that the test drives step by step.
namespace kavra::agent::test {

namespace asio = boost::asio;

class QuestionHost final : public RunHost {
public:
    explicit QuestionHost(std::shared_ptr<ModeWatch> mode)
        : run_("c1", "m1", "model-x", 1, std::move(mode))
    {
    }

    // The logs keep arrival order and are never cleared here, so a test with several calls sees
    // the entries of all of them.
    std::vector<std::string> events;
    std::vector<Json> asked;
    std::vector<std::string> remembered;
    std::vector<Json> todos;

    void emit(const AgentEvent& event) override { events.push_back(agent_event_text(event)); }
    asio::awaitable<void> save_message(std::string, RunSnapshot, std::optional<std::string>) override { co_return; }
    asio::awaitable<Reply> ask(Json request, std::string id) override
    {
        // The slot is opened before the question is logged or emitted, so a reply sent as soon as
        // the event is seen already has a question to land on.
        auto slot = run_.open_question(id, co_await asio::this_coro::executor);
        // Copied, because the next line moves the request into the event.
        asked.push_back(request);
        emit(ev::Ask{"c1", "m1", std::move(request)});
        Reply reply = co_await slot->wait();
        emit(ev::Answered{"c1", "m1", id});
        co_return reply;
    }
    void resolve_ask(const std::string& id, Reply reply) override { run_.deliver(id, std::move(reply)); }
    void remember_rule(std::string rule) override { remembered.push_back(std::move(rule)); }
    void save_todos(Json list) override { todos.push_back(std::move(list)); }
    void sign_out() override {}
    std::vector<std::string> take_steers() override { return {}; }
    bool has_steers() override { return false; }

    // What `agent_reply` does.
    DeliverFailure reply(const std::string& id, std::string decision, std::optional<std::string> note = {})
    {
        // Returns what the run says about the delivery, which `resolve_ask` drops, so a test can
        // check a reply that was not accepted.
        return run_.deliver(id, Reply{std::move(decision), std::move(note), std::nullopt});
    }

    std::vector<std::string> events_of(std::string_view type) const
    {
        std::vector<std::string> out;
        // Matches on serialized text, so "type" must be the first key of an event. The closing
        // quote keeps the match exact: asking for "ask" does not also return a type such as
        // "asked".
        const std::string marker = "{\"type\":\"" + std::string(type) + "\"";
        for (const auto& e : events)
            if (e.starts_with(marker))
                out.push_back(e);
        return out;
    }

private:
    Run run_;
};

inline RunParams make_params()
{
    // The parse result is dereferenced unchecked, so this literal must stay a valid URL.
    llm::ProviderTarget target{*Url::parse("http://127.0.0.1:9/")};
    RunParams params(std::move(target));
    params.chat_id = "c1";
    params.msg_id = "m1";
    params.model = "model-x";
    return params;
}

class ToolCallFixture : public ::testing::Test {
protected:
    // First, so it outlives the channels bound to it.
    asio::io_context io;
    kavra::test::TempDir dir;
    Runtime runtime{Runtime::Threads{1, 1}};
    // Must stay above `host`, which copies this pointer while the members are initialized in
    // declaration order. `SetUp` gives the same object to `params`, so a change of mode reaches
    // both.
    std::shared_ptr<ModeWatch> mode = std::make_shared<ModeWatch>(PermissionMode::default_mode);
    kavra::test::FakeAgentServices fakes;
    RunParams params = make_params();
    QuestionHost host{mode};
    RunState state;
    std::vector<std::string> allow;
    McpToolTable mcp_tools;
    ToolCallOptions options;

    void SetUp() override
    {
        params.mode = mode;
        params.local_folder = dir.path();
        params.files = std::make_shared<LocalFiles>(runtime, dir.path());
        params.read_stamps = std::make_shared<ReadStamps>();
        params.services = fakes.make();
    }

    std::string project() const { return dir.path().string(); }

    // Runs one call straight through the executor (no permission question, no hooks) with `run`
    // in place of the fixture's parameters when given.
    ToolOutcome execute_directly(std::string name, Json input, const RunParams* run = nullptr)
    {
        ToolCall call{"tu1", std::move(name), std::move(input)};
        ToolCallContext context{run ? *run : params, host, state, allow, mcp_tools};
        std::optional<ToolOutcome> out;
        // The callback and the coroutine use locals of this function, which works because
        // `io.run()` below returns after the context has run out of work.
        asio::co_spawn(io, execute_tool(context, call), [&](std::exception_ptr e, ToolOutcome outcome) {
            EXPECT_FALSE(e);
            out = std::move(outcome);
        });
        // An io_context that has run out of work stays stopped, and without a restart the next
        // `run` would return at once.
        io.restart();
        io.run();
        return out.value_or(ToolOutcome::error("не завершился"));
    }

    // Starts the handling of one call; `step` runs what is ready, `finish` until it ends.
    struct Pending {
        std::optional<ToolOutcome> outcome;
        std::exception_ptr failure;
        bool done = false;
    };
    std::shared_ptr<Pending> start(std::string name, Json input, std::string id = "tu1")
    {
        auto pending = std::make_shared<Pending>();
        // Held through pointers so that the call and its context keep their addresses when a later
        // `start` makes the vectors grow while this call is still suspended.
        calls_.push_back(std::make_unique<ToolCall>(ToolCall{std::move(id), std::move(name), std::move(input)}));
        contexts_.push_back(std::make_unique<ToolCallContext>(ToolCallContext{params, host, state, allow, mcp_tools}));
        ToolCallHandler handler = make_tool_call_handler(options);
        asio::co_spawn(io, handler(*contexts_.back(), *calls_.back()),
                       [pending](std::exception_ptr e, ToolOutcome outcome) {
                           pending->failure = e;
                           if (!e)
                               pending->outcome = std::move(outcome);
                           pending->done = true;
                       });
        step();
        return pending;
    }
    // Runs the handlers that are ready and returns without waiting, which leaves a call suspended
    // at its question for the test to inspect.
    void step()
    {
        io.restart();
        io.poll();
    }
    ToolOutcome finish(const std::shared_ptr<Pending>& pending)
    {
        while (!pending->done) {
            io.restart();
            // Unlike `poll`, this waits for a handler, so work finished on another thread still
            // gets through. Zero means no work is left, and the loop ends instead of spinning on a
            // call that can no longer finish.
            if (io.run_one() == 0)
                break;
        }
        EXPECT_TRUE(pending->done);
        if (pending->failure)
            std::rethrow_exception(pending->failure);
        return pending->outcome.value_or(ToolOutcome::error("не завершился"));
    }
    // For calls that end without the test's help; one that asks a question needs `start`, `reply`
    // and `finish`.
    ToolOutcome call(std::string name, Json input)
    {
        auto pending = start(std::move(name), std::move(input));
        return finish(pending);
    }

private:
    std::vector<std::unique_ptr<ToolCall>> calls_;
    std::vector<std::unique_ptr<ToolCallContext>> contexts_;
};

// An arm that records the calls it gets and answers with a text.
struct RecordingArm {
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    ToolArm arm(std::string answer = "ок")
    {
        // The arm holds its own reference to the log, so it may outlive this object. Arms made
        // from one object write to one log, which shows the order of calls across them.
        auto seen = calls;
        return [seen, answer](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
            seen->push_back(call.name + " " + dump_compact(call.input));
            co_return ToolOutcome::ok(answer, Json());
        };
    }
};

}  // namespace kavra::agent::test
