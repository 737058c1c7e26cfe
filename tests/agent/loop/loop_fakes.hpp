#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/agent_event.hpp"
#include "agent/runtime/run.hpp"
#include "agent/runtime/run_loop.hpp"
#include "agent/runtime/run_params.hpp"
#include "agent/runtime/tool_list.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

// Small fakes for the agent loop's tests: a recording host, a scripted model and a run of a
// coroutine to its end on a private io_context.
namespace kavra::agent::test {

namespace asio = boost::asio;

class RecordingHost : public RunHost {
public:
    std::vector<std::string> events;  // compact event texts, in order
    std::vector<Json> asked;
    std::deque<Reply> replies;  // answers to `ask`, in order; empty decision when none left
    std::vector<Json> todos;
    std::vector<std::string> saved_statuses;
    std::vector<std::size_t> saved_block_counts;
    int sign_outs = 0;
    std::vector<std::string> steers;
    std::function<void()> on_has_steers;  // runs before each has_steers answer

    void emit(const AgentEvent& event) override { events.push_back(agent_event_text(event)); }
    asio::awaitable<void> save_message(std::string status, RunSnapshot state, std::optional<std::string>) override
    {
        saved_statuses.push_back(std::move(status));
        saved_block_counts.push_back(state.blocks.size());
        co_return;
    }
    asio::awaitable<Reply> ask(Json request, std::string) override
    {
        asked.push_back(std::move(request));
        Reply reply;
        if (!replies.empty()) {
            reply = std::move(replies.front());
            replies.pop_front();
        }
        co_return reply;
    }
    void resolve_ask(const std::string&, Reply) override {}
    void remember_rule(std::string) override {}
    void save_todos(Json list) override
    {
        events.push_back(agent_event_text(ev::Todos{"c1", list}));
        todos.push_back(std::move(list));
    }
    void sign_out() override { ++sign_outs; }
    std::vector<std::string> take_steers() override { return std::exchange(steers, {}); }
    bool has_steers() override
    {
        if (on_has_steers)
            on_has_steers();
        return !steers.empty();
    }

    std::vector<std::string> events_of(std::string_view type) const
    {
        std::vector<std::string> out;
        const std::string marker = "{\"type\":\"" + std::string(type) + "\"";
        for (const auto& e : events)
            if (e.rfind(marker, 0) == 0)
                out.push_back(e);
        return out;
    }
};

// One scripted model answer: its events, and whether the call then hangs until cancelled.
struct ScriptedTurn {
    ScriptedTurn(std::vector<llm::StreamEvent> list, bool hangs = false)
        : events(std::move(list))
        , hang(hangs)
    {
    }
    std::vector<llm::StreamEvent> events;
    bool hang = false;
};

class ScriptedModel : public ModelCall {
public:
    std::deque<ScriptedTurn> turns;
    std::vector<Json> bodies;
    std::size_t events_delivered = 0;
    std::function<void()> before_event;  // runs before each event is handed over

    asio::awaitable<void> stream(ModelRequest request, StreamSink sink) override
    {
        bodies.push_back(std::move(request.body));
        if (turns.empty()) {
            sink(llm::event::Done{});
            co_return;
        }
        ScriptedTurn turn = std::move(turns.front());
        turns.pop_front();
        for (const auto& event : turn.events) {
            if (before_event)
                before_event();
            ++events_delivered;
            if (!sink(event))
                co_return;
        }
        if (turn.hang) {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await forever.async_wait(asio::use_awaitable);
        }
    }
};

// MCP servers that connect one at a time. A server named "hang…" never answers (and counts
// its cancellation), "broken…" fails, "late" answers only once the server "last" has started
// (which needs the connections to run at once); any other answers with one tool "ping".
// Without `names` the configuration cannot be read. Counters are safe to read from any thread.
class ServerSession final : public McpSession {
public:
    explicit ServerSession(std::optional<std::vector<std::string>> servers) : names_(std::move(servers)) {}

    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};

    asio::awaitable<Result<std::vector<std::string>>> server_names() override
    {
        if (!names_)
            co_return Error("не читается mcp.json");
        co_return *names_;
    }
    asio::awaitable<Result<std::vector<McpTool>>> connect_server(std::string name) override
    {
        ++started;
        if (name.starts_with("hang")) {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
            try {
                co_await forever.async_wait(asio::use_awaitable);
            } catch (...) {
                ++cancelled;
                throw;
            }
        }
        if (name.starts_with("broken"))
            co_return Error("сервер не запустился");
        if (name == "last") {
            last_started_ = true;
            if (gate_)
                gate_->cancel();
        }
        if (name == "late" && !last_started_) {
            // Lives in this call, so it never outlasts the executor the test ran it on.
            asio::steady_timer gate(co_await asio::this_coro::executor, std::chrono::hours(24));
            gate_ = &gate;
            try {
                (void)co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
            } catch (...) {
                gate_ = nullptr;
                throw;
            }
            gate_ = nullptr;
        }
        co_return std::vector<McpTool>{McpTool{name, "ping", "Проверка", Json{{"type", "object"}}, true}};
    }
    asio::awaitable<Result<Json>> call_tool(std::string server, std::string, Json) override
    {
        co_return Error("нет сервера «" + server + "»");
    }

private:
    std::optional<std::vector<std::string>> names_;
    bool last_started_ = false;
    asio::steady_timer* gate_ = nullptr;
};

// Gives every run the same `ServerSession`.
class ServerMcp final : public McpService {
public:
    explicit ServerMcp(std::vector<std::string> servers) : session(std::make_shared<ServerSession>(std::move(servers))) {}
    std::shared_ptr<McpSession> new_session(const std::filesystem::path&) override { return session; }
    std::shared_ptr<ServerSession> session;
};

// Parameters of a run in chat "c1" answering as message "m1" (Anthropic format, no key).
inline RunParams test_params()
{
    llm::ProviderTarget target{*Url::parse("http://127.0.0.1:9/")};
    target.format = llm::ApiFormat::anthropic;
    RunParams params(std::move(target));
    params.chat_id = "c1";
    params.msg_id = "m1";
    params.model = "model-x";
    return params;
}

// Runs `make()`'s coroutine to its end and returns its value.
template<typename T>
T run_to_end(std::function<asio::awaitable<T>()> make)
{
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            out.emplace(std::move(value));
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

// The system text of a recorded request body (Anthropic: "system"; OpenAI: the first message).
inline std::string system_of(const Json& body)
{
    if (body.contains("system")) {
        const Json& system = body["system"];
        if (system.is_string())
            return system.get<std::string>();
        std::string out;
        for (const auto& part : system)
            out += part.value("text", "");
        return out;
    }
    if (body.contains("messages") && !body["messages"].empty() && body["messages"][0].value("role", "") == "system") {
        const Json& content = body["messages"][0]["content"];
        return content.is_string() ? content.get<std::string>() : content.dump();
    }
    return {};
}

// The names of the tools a request body offers (both wire formats).
inline std::vector<std::string> tool_names_of(const Json& body)
{
    std::vector<std::string> out;
    if (!body.contains("tools"))
        return out;
    for (const auto& tool : body["tools"]) {
        if (tool.contains("name"))
            out.push_back(tool["name"].get<std::string>());
        else if (tool.contains("function"))
            out.push_back(tool["function"]["name"].get<std::string>());
    }
    return out;
}

}  // namespace kavra::agent::test
