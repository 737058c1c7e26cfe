// The sessions of HTTP MCP servers end with a DELETE when the program exits: through the
// registry's stop, which the exit of the app and of kavra-invoke calls.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "mcp/mcp_manager.hpp"
#include "support/invoke_program.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kavra::mcp {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using test::RecordedRequest;
using test::ScriptedHttpServer;
using test::ScriptedReply;

// How the server answers the DELETE that ends its session.
enum class Delete { ok, not_allowed, never };

struct DeleteCase {
    const char* name;
    Delete answer;
};

// An HTTP MCP server with one tool, whose session is "s1", that offers no stream of its own
// and answers the DELETE as told.
ScriptedHttpServer::Script session_server(Delete answer)
{
    return [answer](const RecordedRequest& request, std::size_t) {
        if (request.method == "GET")
            return ScriptedReply::text(405, "");
        if (request.method == "DELETE") {
            ScriptedReply reply = ScriptedReply::text(answer == Delete::not_allowed ? 405 : 200, "", "");
            reply.silent = answer == Delete::never;
            return reply;
        }
        auto message = parse_json(request.body);
        if (!message || !message->contains("id"))
            return ScriptedReply::text(202, "", "");
        Json result = Json::object();
        if (message->value("method", "") == "tools/list")
            result = Json{{"tools", Json::array({Json{{"name", "t"}}})}};
        ScriptedReply reply =
            ScriptedReply::json(200, Json{{"id", message->at("id")}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
        reply.headers.emplace_back("Mcp-Session-Id", "s1");
        return reply;
    };
}

// The first request of the server that `matches` accepts, waiting (bounded) for it.
template<typename Matches>
std::optional<RecordedRequest> wait_request(ScriptedHttpServer& server, Matches matches)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        for (const RecordedRequest& request : server.requests())
            if (matches(request))
                return request;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return std::nullopt;
}

std::optional<RecordedRequest> wait_delete(ScriptedHttpServer& server)
{
    return wait_request(server, [](const RecordedRequest& request) { return request.method == "DELETE"; });
}

// An io_context run on a thread of its own, as the program's runtime runs.
struct RuntimeThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};

    ~RuntimeThread()
    {
        work.reset();
        io.stop();
        thread.join();
    }
};

asio::awaitable<Result<void>> connect_in(std::shared_ptr<McpManager> registry, McpServerConfig config)
{
    auto server = co_await registry->server(config);
    auto connected = co_await server->connect("0.1.39");
    if (!connected)
        co_return connected.error();
    co_return Result<void>();
}

const DeleteCase delete_cases[] = {
    {"answered", Delete::ok},
    {"not allowed", Delete::not_allowed},
    {"never answered", Delete::never},
};

TEST(McpSessionEnd, StopOfTheRegistryEndsEveryHttpSession)
{
    // A DELETE left unanswered does not hold the stop, which returns with it still open.
    for (const DeleteCase& c : delete_cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ScriptedHttpServer first(session_server(c.answer));
        ScriptedHttpServer second(session_server(c.answer));
        RuntimeThread runtime;
        auto registry = std::make_shared<McpManager>(dir.path(), "0.1.39",
                                                     TransportOptions{.exit_session_end = milliseconds(300)});
        for (ScriptedHttpServer* server : {&first, &second}) {
            auto config = parse_server_config("s" + std::to_string(server->port()),
                                              Json{{"type", "http"}, {"url", server->base() + "/mcp"}});
            ASSERT_TRUE(config);
            auto connected = asio::co_spawn(runtime.io, connect_in(registry, *config), asio::use_future).get();
            ASSERT_TRUE(connected) << connected.error().message;
        }
        registry->stop_all();
        EXPECT_TRUE(registry->names().empty());
        for (ScriptedHttpServer* server : {&first, &second}) {
            auto deleted = wait_delete(*server);
            ASSERT_TRUE(deleted);
            EXPECT_EQ(deleted->header("mcp-session-id"), "s1");
            EXPECT_EQ(deleted->header("mcp-protocol-version"), "2025-06-18");
        }
    }
}

// The exit status once the program has ended (bounded wait); none when it still runs, and
// then it is killed.
std::optional<int> wait_exit(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

TEST(McpSessionEnd, KavraInvokeEndsTheSessionsAtItsExit)
{
    for (const DeleteCase& c : {delete_cases[0], delete_cases[2]}) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        ScriptedHttpServer server(session_server(c.answer));
        test::write_file(home / "mcp.json",
                         Json{{"mcpServers", {{"web", {{"type", "http"}, {"url", server.base() + "/mcp"}}}}}}.dump());
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const pid_t pid = kavra::test::start_invoke(home.path(), input[0], home / "out.jsonl");
        ::close(input[0]);
        ASSERT_GT(pid, 0);
        // The list connects the server in the background; the input stays open until it has.
        const std::string list = R"({"id":1,"cmd":"mcp_list","args":{}})" "\n";
        EXPECT_EQ(::write(input[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
        auto listed = wait_request(server, [](const RecordedRequest& request) {
            return request.body.find("\"tools/list\"") != std::string::npos;
        });
        ::close(input[1]);
        const std::optional<int> status = wait_exit(pid);
        ASSERT_TRUE(listed) << test::read_file(home / "out.jsonl");
        ASSERT_TRUE(status) << "kavra-invoke did not exit";
        EXPECT_EQ(*status, 0);
        auto deleted = wait_delete(server);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->header("mcp-session-id"), "s1");
    }
}

}  // namespace
}  // namespace kavra::mcp
