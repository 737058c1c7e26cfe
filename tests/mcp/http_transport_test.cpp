/*
 * Drives the MCP HTTP transport against scripted local servers, and at the end against a real one,
 * checking both what the caller gets back and which requests reached the server. Typically a test
 * scripts the replies, builds a transport with start_http(), runs calls on its own io_context
 * through run_task() and then compares the recorded requests. Handlers run on the server's thread,
 * so state that a test reads back is guarded by a mutex or an atomic. Background work on the
 * client side moves only while the test runs the io_context, hence the pump_until() calls.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_transport.hpp"
#include "http_peer.hpp"
#include "mcp_test_support.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::mcp {
namespace {

namespace asio = boost::asio;
using test::run_task;
using test::ScriptedHttpServer;
using test::ScriptedReply;

// Limit for exchanges that should be answered at once. Tests with planned waits or very large
// bodies pass a longer one of their own.
constexpr std::chrono::milliseconds quick{2000};

McpServerConfig http_config(const std::string& url, Json extra = Json::object())
{
    Json entry{{"type", "http"}, {"url", url}};
    // Keys in `extra` win over the two set above, and whole values are replaced: passing "headers"
    // or "timeout" simply adds them, while passing "url" would override the argument.
    entry.update(extra);
    auto config = parse_server_config("s", entry);
    EXPECT_TRUE(config) << config.error().message;
    return *config;
}

std::shared_ptr<McpTransport> start_http(asio::io_context& io, const McpServerConfig& config,
                                        TransportOptions options = {})
{
    auto started = run_task(io, start_transport(config, "0.1.39", options));
    EXPECT_TRUE(started) << started.error().message;
    // A failed start is reported as a test failure and gives a null pointer, which callers
    // dereference without a check of their own.
    return started ? *started : nullptr;
}

Result<Json> http_request(asio::io_context& io, McpTransport& transport, std::chrono::milliseconds limit = quick)
{
    return run_task(io, transport.request("ping", std::nullopt, limit));
}

ScriptedReply sse_reply(std::vector<std::string> chunks, std::string type = "text/event-stream")
{
    ScriptedReply reply = ScriptedReply::sse(std::move(chunks));
    // Replaces the whole header list, so the given type is the one that counts. Callers that need
    // a session id append it after this call, otherwise it would be lost here.
    reply.headers = {{"Content-Type", std::move(type)}};
    return reply;
}

struct AnswerCase {
    const char* what;
    ScriptedReply reply;
    std::string expected;  // the result's dump, or the start of the error text
    bool ok;
    bool dropped = false;  // the answer is left unread: its connection must close
};

TEST(McpHttpTransport, AnswersOfAScriptedServer)
{
    const std::string reply = R"(data: {"id":1,"jsonrpc":"2.0","result":{"v":1}})";
    ScriptedReply hanging = sse_reply({reply + "\n\n"});
    hanging.after = ScriptedReply::After::hang;
    ScriptedReply silent;
    // No response head is ever sent, unlike `stalled` below, which sends its head and one SSE
    // comment before it hangs. The two end in different error prefixes, "MCP HTTP: " and "MCP SSE:
    // ".
    silent.silent = true;
    ScriptedReply stalled = sse_reply({": keep\n\n"});
    stalled.after = ScriptedReply::After::hang;
    ScriptedReply moved = ScriptedReply::text(301, "");
    // Each row gets a fresh server and transport, so the call has id 1 and a reply must carry the
    // number 1. That is why {"id":"1"} is refused as foreign: the string does not equal the
    // number. An event that lacks its closing blank line when the body ends is still expected to
    // count as the reply.
    std::vector<AnswerCase> cases = {
        {"progress, then the reply, mixed-case type",
         sse_reply({"event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", reply + "\n\n"},
                   "Text/Event-Stream; charset=utf-8"),
         R"({"v":1})", true},
        {"the reply as an unterminated last event", sse_reply({reply}), R"({"v":1})", true},
        {"the reply on a stream left open", hanging, R"({"v":1})", true, true},
        {"a stream without the reply", sse_reply({"data: {\"id\":7}\n\n"}), "MCP SSE-поток закончился без ответа", false},
        {"an empty 200", ScriptedReply::text(200, "", ""), "MCP прислал ни JSON, ни text/event-stream", false},
        {"a JSON reply with a string id", ScriptedReply::json(200, R"({"id":"1","result":{}})"),
         "MCP прислал ответ с чужим id", false},
        {"a JSON reply", ScriptedReply::json(200, R"({"id":1,"result":[2]})"), "[2]", true},
        {"an unknown status with a blank body", ScriptedReply::text(599, "  \n"),
         "MCP HTTP 599 <unknown status code>: пустой ответ", false},
        {"silence before the head", silent, "MCP HTTP: ", false, true},
        {"silence inside the stream", stalled, "MCP SSE: ", false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHttpServer server;
        server.push(c.reply);
        asio::io_context io;
        auto transport = start_http(io, http_config(server.base() + "/mcp"));
        // Failing rows get 400 ms because two of them can only end by running out of time; a full
        // two seconds each would just slow the test. The other failing rows have their answer long
        // before that.
        auto result = http_request(io, *transport, std::chrono::milliseconds(c.ok ? 2000 : 400));
        ASSERT_EQ(bool(result), c.ok) << (result ? result->dump() : result.error().message);
        if (c.ok)
            EXPECT_EQ(result->dump(), c.expected);
        else
            EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
        if (c.dropped) {
            // Closing the dropped connection takes further turns of the io_context after the
            // result is in, and the server notices it on its own thread, so the count is polled
            // rather than read once.
            EXPECT_TRUE(test::pump_until(io, [&] { return server.client_closes() > 0; }));
        }
    }
}

TEST(McpHttpTransport, NotificationAcceptedWithAnEmptyAnswer)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::text(202, "", ""));
    asio::io_context io;
    auto transport = start_http(io, http_config(server.base() + "/mcp"));
    auto sent = run_task(io, transport->notify("notifications/initialized", std::nullopt, quick));
    EXPECT_TRUE(sent) << sent.error().message;
}

TEST(McpHttpTransport, SessionIdIsKeptThroughErrorsAndNeverTakenUnlessVisible)
{
    ScriptedHttpServer server;
    ScriptedReply first = ScriptedReply::json(200, R"({"id":1,"result":{}})");
    // The id arrives on an ordinary reply, with no "initialize" sent before. The transport is
    // expected to adopt it all the same and to send it from the next request on.
    first.headers.emplace_back("Mcp-Session-Id", "s1");
    server.push(first);
    server.push(ScriptedReply::text(404, "gone"));
    ScriptedReply foreign = ScriptedReply::json(200, R"({"id":3,"result":{}})");
    // The two bytes after the dash lie outside visible ASCII. The transport must neither adopt
    // this value nor let it displace "s1", which the fourth request shows by still carrying the
    // old id.
    foreign.headers.emplace_back("Mcp-Session-Id", "sess-\xc3\xa9");
    server.push(foreign);
    server.push(ScriptedReply::json(200, R"({"id":4,"result":{}})"));
    asio::io_context io;
    auto transport = start_http(io, http_config(server.base() + "/mcp"));
    ASSERT_TRUE(http_request(io, *transport));
    auto gone = http_request(io, *transport);
    ASSERT_FALSE(gone);
    // The 404 reaches the caller as an error. No "initialize" went through this transport, so
    // there is no handshake to repeat, and the total of four requests confirms that nothing was
    // sent in between.
    EXPECT_EQ(gone.error().message, "MCP HTTP 404 Not Found: gone");
    ASSERT_TRUE(http_request(io, *transport));
    ASSERT_TRUE(http_request(io, *transport));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].header("mcp-session-id"), "");
    EXPECT_EQ(seen[1].header("mcp-session-id"), "s1");
    EXPECT_EQ(seen[2].header("mcp-session-id"), "s1");
    EXPECT_EQ(seen[3].header("mcp-session-id"), "s1");
}

// The method of a recorded POST's message, "" for an answer, "-" for a body that is no
// message at all.
std::string method_of(const test::RecordedRequest& request)
{
    // Bodies without a "method" key give "", which is how answers to the server's own requests
    // look. Requests with an empty body, such as a GET, do not parse as an object and give "-".
    auto message = parse_json(request.body);
    if (!message || !message->is_object())
        return "-";
    return message->value("method", "");
}

Result<Json> call_tool(asio::io_context& io, McpTransport& transport, std::chrono::milliseconds limit = quick)
{
    return run_task(io, transport.request("tools/call", Json{{"name", "t"}}, limit));
}

TEST(McpHttpTransport, RequestsOfTheServerInAStreamAreAnsweredAtOnce)
{
    // The server asks with the id of the call it is answering, pings, and sends the reply only
    // once both requests are answered.
    test::HeldBody stream;
    std::mutex mutex;
    std::vector<Json> answers;
    ScriptedHttpServer server([&](const test::RecordedRequest& request, std::size_t) {
        auto message = parse_json(request.body);
        if (message && message->value("method", "") == "tools/call") {
            // The server's request borrows the id of the pending call on purpose. Matching on the
            // id alone would take it for the reply, so the transport has to look at "method" as
            // well.
            const Json id = message->at("id");
            Json ask{{"id", id}, {"jsonrpc", "2.0"}, {"method", "elicitation/create"}, {"params", {{"message", "?"}}}};
            ScriptedReply reply = sse_reply({"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
                                             "data: " + ask.dump() + "\n\n",
                                             "data: {\"id\":\"p1\",\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n\n"});
            // The handler goes on writing through `stream` after the reply has taken it. The
            // call's stream therefore stays open while the answers come in as separate POSTs.
            reply.held = stream;
            return reply;
        }
        std::lock_guard held(mutex);
        answers.push_back(message.value_or(Json()));
        // The second answer completes the exchange: only now is the result for id 1 written and
        // the stream let go. A transport that held its answers back until the call finished would
        // wait here until its time ran out.
        if (answers.size() == 2) {
            stream.write("data: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"answered\"}\n\n");
            stream.release();
        }
        return ScriptedReply::text(202, "", "");
    });
    asio::io_context io;
    auto transport = start_http(io, http_config(server.base() + "/mcp"));
    auto result = call_tool(io, *transport, std::chrono::milliseconds(20000));
    // Releases the body when the call failed as well, so that the server is not left holding an
    // open stream while the test unwinds.
    stream.release();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "answered");
    std::lock_guard held(mutex);
    ASSERT_EQ(answers.size(), 2u);
    // The unsupported request gets a JSON-RPC error under the server's id, and the ping gets an
    // empty result with its string id unchanged. Comparing positions also checks that the answers
    // go out in the order of the requests.
    EXPECT_EQ(answers[0].dump(), R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(answers[1].dump(), R"({"id":"p1","jsonrpc":"2.0","result":{}})");
}

// A server that forgets its sessions: each "initialize" opens session "s{n}", and a call in a
// session listed in `forgotten` is answered 404.
struct ForgetfulServer {
    explicit ForgetfulServer(std::vector<std::string> forgotten)
        : server([this, forgotten](const test::RecordedRequest& request, std::size_t) {
            auto message = parse_json(request.body);
            const std::string method = message ? message->value("method", "") : "";
            if (method == "initialize") {
                ScriptedReply reply = ScriptedReply::json(200, Json{{"id", message->at("id")}, {"result", Json::object()}}.dump());
                // Counting up before use makes the first session "s1" and the next "s2", so an id
                // is not handed out twice and a test can name the sessions to forget in advance.
                reply.headers.emplace_back("Mcp-Session-Id", "s" + std::to_string(++sessions));
                return reply;
            }
            if (method == "tools/call") {
                if (std::find(forgotten.begin(), forgotten.end(), request.header("mcp-session-id")) != forgotten.end())
                    return ScriptedReply::text(404, "gone");
                // The result is the session id the call came with. A test can tell from the
                // returned value alone which session served the call.
                return ScriptedReply::json(200, Json{{"id", message->at("id")}, {"result", request.header("mcp-session-id")}}.dump());
            }
            return ScriptedReply::text(202, "", "");
        })
    {
    }

    // Each request as "method session".
    std::vector<std::string> seen()
    {
        std::vector<std::string> out;
        // The GETs of the server's own stream go beside the calls, in no fixed order.
        for (const auto& request : server.requests())
            if (request.method != "GET")
                out.push_back((request.method == "POST" ? method_of(request) : request.method) + " " +
                              request.header("mcp-session-id"));
        return out;
    }

    int sessions = 0;
    ScriptedHttpServer server;
};

TEST(McpHttpTransport, ForgottenSessionIsStartedAgainAndTheCallSentOnce)
{
    struct Case {
        const char* name;
        std::vector<std::string> forgotten;
        std::string expected;  // the result, or the error text
        std::vector<std::string> seen;
    };
    // The first entry ends in a space because "initialize" goes out before there is a session, so
    // the part after the method is empty.
    const std::vector<std::string> handshake = {"initialize ", "notifications/initialized s1"};
    auto with_handshake = [&](std::vector<std::string> rest) {
        std::vector<std::string> out = handshake;
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    // Both rows expect the same traffic: the call fails in "s1", the handshake is repeated, and
    // the call is sent once more in "s2". They differ in how that second try ends, which shows
    // that a second 404 goes to the caller instead of starting a third session.
    const Case cases[] = {
        {"the new session answers", {"s1"}, "s2",
         with_handshake({"tools/call s1", "initialize ", "notifications/initialized s2", "tools/call s2"})},
        {"the new session is forgotten too", {"s1", "s2"}, "MCP HTTP 404 Not Found: gone",
         with_handshake({"tools/call s1", "initialize ", "notifications/initialized s2", "tools/call s2"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetfulServer forgetful(c.forgotten);
        asio::io_context io;
        auto transport = start_http(io, http_config(forgetful.server.base() + "/mcp"));
        ASSERT_TRUE(run_task(io, transport->request("initialize", Json{{"protocolVersion", "2025-06-18"}}, quick)));
        ASSERT_TRUE(run_task(io, transport->notify("notifications/initialized", std::nullopt, quick)));
        auto result = call_tool(io, *transport);
        // `expected` serves both outcomes, and they cannot be mistaken for each other: a result is
        // a bare session id, an error is the whole HTTP text.
        if (result)
            EXPECT_EQ(*result, c.expected);
        else
            EXPECT_EQ(result.error().message, c.expected);
        EXPECT_EQ(forgetful.seen(), c.seen);
        // The same "initialize" starts the new session.
        std::vector<Json> initializes;
        for (const auto& request : forgetful.server.requests())
            if (method_of(request) == "initialize")
                initializes.push_back(*parse_json(request.body));
        ASSERT_EQ(initializes.size(), 2u);
        // The transport has to remember the parameters of the caller's "initialize", since the
        // caller takes no part in the renewal.
        EXPECT_EQ(initializes[1].at("params"), Json({{"protocolVersion", "2025-06-18"}}));
    }
}

// A server that restarts while calls are made: before the restart "initialize" opens "s1";
// after it the old session is answered 404 and a call without a session 400, and the new
// "initialize" (opening "s2") is answered only once the test opens the gate.
struct RestartingServer {
    RestartingServer()
        : server([this](const test::RecordedRequest& request, std::size_t) {
            auto message = parse_json(request.body);
            const std::string method = message ? message->value("method", "") : "";
            const std::string session = request.header("mcp-session-id");
            // Checked ahead of the session rules, because an "initialize" rightly comes without a
            // session and would otherwise be refused with 400 below.
            if (method == "initialize") {
                ScriptedReply reply = ScriptedReply::json(200, Json{{"id", message->at("id")}, {"result", Json::object()}}.dump());
                reply.headers.emplace_back("Mcp-Session-Id", restarted ? "s2" : "s1");
                // Only the handshake after the restart is held at the gate. The first one must
                // pass freely, or the test could not set up "s1".
                if (restarted)
                    reply.gate = gate;
                return reply;
            }
            // The old session is refused whatever the message is, notifications included, so
            // anything sent too early with "s1" shows up as a 404 and not as a quiet 202.
            if (restarted && session == "s1")
                return ScriptedReply::text(404, "Session not found");
            if (session.empty())
                return ScriptedReply::text(400, "Bad Request: No valid session ID provided");
            if (method == "tools/call")
                return ScriptedReply::json(200, Json{{"id", message->at("id")}, {"result", session}}.dump());
            return ScriptedReply::text(202, "", "");
        })
    {
    }

    std::size_t count(const std::string& method)
    {
        std::size_t n = 0;
        for (const auto& request : server.requests())
            n += method_of(request) == method;
        return n;
    }

    // Atomic because the test's thread sets it while the server's thread may be reading it in the
    // handler.
    std::atomic<bool> restarted{false};
    test::HeldBody gate;
    ScriptedHttpServer server;  // last: its thread reads the members above
};

// The transport is taken by value so that the coroutine frame keeps it alive after co_spawn()
// returns. `slot` is only a reference: it must stay in place until the coroutine is done, and it
// remains empty until then, which is how the test sees completion.
asio::awaitable<void> call_into(std::shared_ptr<McpTransport> transport, std::optional<Result<Json>>& slot)
{
    auto result = co_await transport->request("tools/call", Json{{"name", "t"}}, quick);
    slot.emplace(std::move(result));
}

asio::awaitable<void> notify_into(std::shared_ptr<McpTransport> transport, std::optional<Result<void>>& slot)
{
    auto sent = co_await transport->notify("notifications/roots/list_changed", std::nullopt, quick);
    slot.emplace(std::move(sent));
}

TEST(McpHttpTransport, CallsMadeWhileASessionIsRenewedWaitForTheNewOne)
{
    RestartingServer restarting;
    asio::io_context io;
    auto transport = start_http(io, http_config(restarting.server.base() + "/mcp"));
    ASSERT_TRUE(run_task(io, transport->request("initialize", Json{{"protocolVersion", "2025-06-18"}}, quick)));
    ASSERT_TRUE(run_task(io, transport->notify("notifications/initialized", std::nullopt, quick)));
    restarting.restarted = true;

    // The first call meets the restart and starts the new session; the others are made while
    // its "initialize" waits for an answer.
    constexpr std::size_t calls = 4;
    // Sized once, before anything is spawned. The coroutines hold references to the elements, so
    // growing the vector later would leave them dangling.
    std::vector<std::optional<Result<Json>>> results(calls);
    std::optional<Result<void>> notified;
    asio::co_spawn(io, call_into(transport, results[0]), asio::detached);
    // Two recorded handshakes mean that the first call has met its 404 and that the renewal is
    // under way. It cannot finish yet, because its answer is held at the gate.
    ASSERT_TRUE(test::pump_until(io, [&] { return restarting.count("initialize") == 2; }));
    for (std::size_t i = 1; i < calls; ++i)
        asio::co_spawn(io, call_into(transport, results[i]), asio::detached);
    asio::co_spawn(io, notify_into(transport, notified), asio::detached);
    // An io_context that ran out of work stays stopped, and poll() would then return 0 at once.
    // After restart() the loop runs every handler that is ready, so the new calls get as far as
    // they can while the gate is still shut.
    io.restart();
    while (io.poll() > 0) {
    }
    // Opened only after the waiting calls have run into the renewal. Opening it earlier could let
    // them find "s2" already in place, and the test would no longer cover the wait.
    restarting.gate.release();
    ASSERT_TRUE(test::pump_until(io, [&] {
        return notified && std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    }));

    for (std::size_t i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(*results[i]) << results[i]->error().message;
        // The server echoes the session, so "s2" shows that each call, the one that met the 404
        // included, was served in the new session.
        EXPECT_EQ(**results[i], "s2");
    }
    EXPECT_TRUE(*notified) << notified->error().message;
    // One handshake before the restart and one after: the calls and the notification share a
    // single renewal instead of each starting their own.
    EXPECT_EQ(restarting.count("initialize"), 2u);
    // Nothing but "initialize" went out without a session.
    for (const auto& request : restarting.server.requests()) {
        // Covers GETs too, since method_of() does not give "initialize" for them. The server's 400
        // for a missing session would not reveal such a request if it were retried, so the
        // recorded headers are checked directly.
        if (method_of(request) != "initialize")
            EXPECT_NE(request.header("mcp-session-id"), "") << method_of(request);
    }
    // The server's own stream is asked for in the new session too.
    EXPECT_TRUE(test::pump_until(io, [&] {
        for (const auto& request : restarting.server.requests())
            if (request.method == "GET" && request.header("mcp-session-id") == "s2")
                return true;
        return false;
    }));
}

TEST(McpHttpTransport, AnswerOf400ToACallWithoutASessionStartsOneOnlyWhenTheServerHadOne)
{
    // The server opens "s1", then (told so) forgets it and opens a session without an id; from
    // then on it wants one again: a call without a session is answered 400, and the next
    // "initialize" opens "s3".
    struct Case {
        const char* name;
        bool first_session;  // the first "initialize" opens "s1"; otherwise no session at all
        bool close_first;    // the transport is closed before the calls
        std::vector<std::string> results;  // of two calls: the result, or the error's start
        std::size_t initializes;
    };
    // In the first row call one meets 404 in "s1", repeats the handshake, gets no id and ends in
    // 400, as one call renews just once. Call two goes out without a session, meets 400, starts
    // handshake three and is served in "s3". In the other rows the first handshake stays the only
    // one, because no session was given or the transport was closed.
    const Case cases[] = {
        {"the server had a session", true, false, {"MCP HTTP 400 Bad Request", "s3"}, 3},
        {"the server never gave one", false, false, {"MCP HTTP 400 Bad Request", "MCP HTTP 400 Bad Request"}, 1},
        {"the transport was closed", true, true, {"MCP HTTP 400 Bad Request", "MCP HTTP 400 Bad Request"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> initializes{0};
        const bool first_session = c.first_session;
        ScriptedHttpServer server([&initializes, first_session](const test::RecordedRequest& request, std::size_t) {
            auto message = parse_json(request.body);
            const std::string method = message ? message->value("method", "") : "";
            const std::string session = request.header("mcp-session-id");
            if (method == "initialize") {
                // Handlers run on the server's thread, hence the atomic. `n` is kept so that the
                // test below and the id use the same number: 1 may open "s1", 2 opens nothing, 3
                // opens "s3".
                const int n = ++initializes;
                ScriptedReply reply = ScriptedReply::json(200, Json{{"id", message->at("id")}, {"result", Json::object()}}.dump());
                if ((n == 1 && first_session) || n == 3)
                    reply.headers.emplace_back("Mcp-Session-Id", "s" + std::to_string(n));
                return reply;
            }
            if (method != "tools/call")
                return ScriptedReply::text(202, "", "");
            if (session == "s1")
                return ScriptedReply::text(404, "Session not found");
            if (session.empty())
                return ScriptedReply::text(400, "missing session");
            return ScriptedReply::json(200, Json{{"id", message->at("id")}, {"result", session}}.dump());
        });
        asio::io_context io;
        auto transport = start_http(io, http_config(server.base() + "/mcp"));
        ASSERT_TRUE(run_task(io, transport->request("initialize", Json{{"protocolVersion", "2025-06-18"}}, quick)));
        // Closing drops the session: the calls after it are answered "missing session", which this
        // server says only to a request without an id. They must not bring the session back to
        // life.
        if (c.close_first)
            run_task(io, transport->close());
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            auto result = call_tool(io, *transport);
            if (result)
                EXPECT_EQ(*result, c.results[i]);
            else
                EXPECT_TRUE(result.error().message.starts_with(c.results[i])) << result.error().message;
        }
        EXPECT_EQ(initializes.load(), int(c.initializes));
    }
}

TEST(McpHttpTransport, StreamCutBeforeTheReplyIsResumedFromItsLastEvent)
{
    // Carries an event id but no reply, so the transport has a point to resume from and still
    // lacks its answer when the stream stops.
    const std::string progress = "id: e1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n";
    struct Case {
        const char* name;
        ScriptedReply::After end;
        std::vector<std::string> resumed;  // the stream the GET gets
        std::string expected;             // the result, or the start of the error text
        std::size_t gets;
    };
    // A stream cut off and one that ends properly must lead to the same resumption. In the last
    // row the resumed stream holds only an SSE comment, with neither a new id nor a message, and
    // the call is given up after that one GET.
    const Case cases[] = {
        {"a cut stream", ScriptedReply::After::cut, {"id: e2\ndata: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"resumed\"}\n\n"},
         "resumed", 1},
        {"a stream that ends", ScriptedReply::After::finish,
         {"id: e2\ndata: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"resumed\"}\n\n"}, "resumed", 1},
        {"a resumed stream that brings nothing new", ScriptedReply::After::finish, {": nothing\n\n"},
         "MCP SSE-поток закончился без ответа", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](const test::RecordedRequest& request, std::size_t) {
            if (request.method == "GET")
                return sse_reply(c.resumed);
            ScriptedReply first = sse_reply({progress});
            first.after = c.end;
            // The id comes with the head of the very stream that breaks. The resuming GET must
            // already carry it, so it has to be taken from the head and not only once the reply is
            // complete.
            first.headers.emplace_back("Mcp-Session-Id", "s1");
            return first;
        });
        asio::io_context io;
        // A first wait of one millisecond keeps the resumption from using up the call's two
        // seconds.
        auto transport = start_http(io, http_config(server.base() + "/mcp"),
                                    TransportOptions{.resume_first = std::chrono::milliseconds(1)});
        auto result = call_tool(io, *transport);
        if (result)
            EXPECT_EQ(*result, c.expected);
        else
            EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
        auto requests = server.requests();
        // One POST plus the resuming GETs. The call itself must not be posted again, since the
        // server could then carry it out twice.
        ASSERT_EQ(requests.size(), 1 + c.gets);
        const auto& get = requests.at(1);
        EXPECT_EQ(get.method, "GET");
        EXPECT_EQ(get.target, "/mcp");
        EXPECT_EQ(get.header("last-event-id"), "e1");
        EXPECT_EQ(get.header("accept"), "text/event-stream");
        EXPECT_EQ(get.header("mcp-session-id"), "s1");
        EXPECT_EQ(get.header("mcp-protocol-version"), "2025-06-18");
    }
}

TEST(McpHttpTransport, CloseEndsTheSessionWithADeleteOnce)
{
    // The second round leaves the DELETE without any response. Closing must still come to an end
    // there, after the 300 ms of `session_end`.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "never answered");
        ScriptedHttpServer server([&](const test::RecordedRequest& request, std::size_t) {
            if (request.method == "DELETE") {
                ScriptedReply reply = ScriptedReply::text(200, "", "");
                reply.silent = !answered;
                return reply;
            }
            ScriptedReply reply = ScriptedReply::json(200, R"({"id":1,"result":{}})");
            reply.headers.emplace_back("Mcp-Session-Id", "s1");
            return reply;
        });
        asio::io_context io;
        auto transport = start_http(io, http_config(server.base() + "/mcp", {{"headers", {{"X-Token", "t"}}}}),
                                    TransportOptions{.session_end = std::chrono::milliseconds(300)});
        ASSERT_TRUE(http_request(io, *transport));
        run_task(io, transport->close());
        // The second close must find no session left: the count below allows for one POST and one
        // DELETE, so a repeated DELETE would make it three.
        run_task(io, transport->close());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, "DELETE");
        EXPECT_EQ(requests[1].header("mcp-session-id"), "s1");
        EXPECT_EQ(requests[1].header("x-token"), "t");
    }
    // Without a session there is nothing to end.
    ScriptedHttpServer plain;
    plain.push(ScriptedReply::json(200, R"({"id":1,"result":{}})"));
    asio::io_context io;
    auto transport = start_http(io, http_config(plain.base() + "/mcp"));
    ASSERT_TRUE(http_request(io, *transport));
    run_task(io, transport->close());
    EXPECT_EQ(plain.requests().size(), 1u);
}

ScriptedReply http_redirect(int status, const std::string& location)
{
    ScriptedReply reply = ScriptedReply::text(status, "");
    // The location may be a bare path, as in the hop test, or a full address, as in the https
    // test. The body stays empty, which is why a redirect that is not followed is reported as an
    // empty answer.
    reply.headers.emplace_back("Location", location);
    return reply;
}

TEST(McpHttpTransport, FollowsFourSameOriginRedirectsAndNoMore)
{
    // With four hops the chain runs /mcp, /hop1, /hop2, /hop3, /hop4, and the fifth request gets
    // the JSON. With five, /hop4 answers with one more 307; that one is not followed and becomes
    // the call's error, so both chains make five requests.
    for (int hops : {4, 5}) {
        SCOPED_TRACE(hops);
        ScriptedHttpServer server;
        for (int i = 1; i <= hops; ++i)
            server.push(http_redirect(307, "/hop" + std::to_string(i)));
        server.push(ScriptedReply::json(200, R"({"id":1,"result":"done"})"));
        asio::io_context io;
        auto transport = start_http(io, http_config(server.base() + "/mcp"));
        auto result = http_request(io, *transport);
        if (hops == 4) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, "done");
            EXPECT_EQ(server.requests().back().target, "/hop4");
            // Status 307 keeps the method, so the message is posted again at the last target and
            // not turned into a GET.
            EXPECT_EQ(server.requests().back().method, "POST");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "MCP HTTP 307 Temporary Redirect: пустой ответ");
            EXPECT_EQ(server.requests().size(), 5u);
        }
    }
}

TEST(McpHttpTransport, RedirectToHttpsOnTheSameHostIsNotFollowed)
{
    ScriptedHttpServer server;
    // Host and port are the server's own, and only the scheme differs. The single recorded request
    // shows that an upgrade to https counts as another origin.
    server.push(http_redirect(301, "https://127.0.0.1:" + std::to_string(server.port()) + "/mcp"));
    asio::io_context io;
    auto transport = start_http(io, http_config(server.base() + "/mcp"));
    auto result = http_request(io, *transport);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "MCP HTTP 301 Moved Permanently: пустой ответ");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(McpHttpTransport, RedirectPolicyCountsTheChainAndComparesOrigins)
{
    auto url = [](const char* text) { return *Url::parse(text); };
    const std::vector<Url> one = {url("http://h:80/a")};
    EXPECT_TRUE(same_origin_redirect_policy(url("http://h/b"), one));
    EXPECT_FALSE(same_origin_redirect_policy(url("http://h:81/b"), one));
    EXPECT_FALSE(same_origin_redirect_policy(url("https://h/b"), one));
    EXPECT_FALSE(same_origin_redirect_policy(url("http://g/b"), one));
    // The chain holds the addresses already requested, the first one included. Four entries
    // therefore mean three redirects taken, and a fourth is still allowed; with five entries the
    // four are used up.
    std::vector<Url> four(4, url("http://h/a"));
    EXPECT_TRUE(same_origin_redirect_policy(url("http://h/b"), four));
    four.push_back(url("http://h/a"));
    EXPECT_FALSE(same_origin_redirect_policy(url("http://h/b"), four));
}

TEST(McpHttpTransport, HeadersAddToTheConfiguredOnes)
{
    ScriptedHttpServer server;
    server.push(ScriptedReply::json(200, R"({"id":1,"result":{}})"));
    asio::io_context io;
    auto transport = start_http(io, http_config(server.base() + "/mcp",
                                           {{"headers", {{"Accept", "x/y"}, {"Content-Type", "application/json-rpc"},
                                                         {"X-Token", "t"}}}}));
    ASSERT_TRUE(http_request(io, *transport));
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/mcp");
    // A configured "Accept" is kept and the two types the transport needs are added behind it. The
    // configured "Content-Type" on the next line replaces the default instead, since a body has
    // just one type.
    EXPECT_EQ(seen.header("accept"), "x/y, application/json, text/event-stream");
    EXPECT_EQ(seen.header("content-type"), "application/json-rpc");
    EXPECT_EQ(seen.header("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(seen.header("user-agent"), "Kavra-Desktop/0.1.39");
    EXPECT_EQ(seen.header("x-token"), "t");
    // A new transport numbers its first request 1. The fixed ids in the scripted replies of the
    // other tests depend on this.
    EXPECT_EQ(seen.body, R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
}

TEST(McpHttpTransport, OversizedAnswersFail)
{
    // Sixteen bytes past the cap are enough: neither answer is ever completed, as the event lacks
    // its closing blank line and the JSON string its closing quote. The error must therefore come
    // from the size and not from parsing.
    std::string big(mcp_body_cap_bytes + 16, 'x');
    ScriptedReply event = sse_reply({"data: " + big});
    ScriptedReply json = ScriptedReply::json(200, "\"" + big);
    // Chunked framing announces no total length, so the size can only be found out by counting
    // while the body arrives.
    json.framing = ScriptedReply::Framing::chunked;
    for (auto& [reply, expected] : {std::pair{event, "MCP SSE: событие больше 64 МБ"},
                                    std::pair{json, "MCP HTTP: ответ больше 64 МБ"}}) {
        SCOPED_TRACE(expected);
        ScriptedHttpServer server;
        // Left open after the bytes, so the abandoned answer has a connection to close.
        ScriptedReply open = reply;
        open.after = ScriptedReply::After::hang;
        server.push(open);
        asio::io_context io;
        auto transport = start_http(io, http_config(server.base() + "/mcp"));
        // The limit only ends a broken run: 64 MB through the decoder took over a minute under
        // ThreadSanitizer on a busy machine, and a limit reached first would hide the cap's text.
        auto result = http_request(io, *transport, std::chrono::milliseconds(300000));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, expected);
        EXPECT_TRUE(test::pump_until(io, [&] { return server.client_closes() > 0; }));
    }
}

TEST(McpHttpTransport, ResumedStreamsAreAskedForAtTheServersPaceAndGivenUpAfterTheLimit)
{
    // Every stream, the POST's and each resumed one, brings a new event id and no message, then
    // ends. Each GET waits for the server's "retry", or without one for a wait that doubles up
    // to the cap; after four such GETs in a row the call fails.
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string retry_line;  // in every stream
        TransportOptions options;
        std::vector<ms> least_gaps;  // before each GET, from the request before it
    };
    // In the first row the configured waits are 1 ms, so gaps of 300 ms can only come from the
    // server's "retry". In the second the waits double from 100 to 200, and the next step, 400, is
    // cut to the cap of 250, where it stays.
    const Case cases[] = {
        {"the server asks for 300 ms", "retry: 300\n",
         TransportOptions{.resume_first = ms(1), .resume_cap = ms(1), .resume_limit = 4},
         {ms(300), ms(300), ms(300), ms(300)}},
        {"no retry: a doubling wait up to the cap", "",
         TransportOptions{.resume_first = ms(100), .resume_cap = ms(250), .resume_limit = 4},
         {ms(100), ms(200), ms(250), ms(250)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        ScriptedHttpServer server([&](const test::RecordedRequest&, std::size_t) {
            std::lock_guard held(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
            // The number of the request names its event: the POST's stream brings "e1", the first
            // GET's "e2" and so on. The empty data line makes it an event without a message, so
            // there is progress in the ids but never a reply.
            ScriptedReply reply = sse_reply({"id: e" + std::to_string(arrivals.size()) + "\n" + c.retry_line + "data: \n\n"});
            reply.headers.emplace_back("Mcp-Session-Id", "s1");
            return reply;
        });
        asio::io_context io;
        auto transport = start_http(io, http_config(server.base() + "/mcp"), c.options);
        auto result = call_tool(io, *transport, ms(30000));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "MCP-сервер 4 раз подряд закрыл поток, не прислав ответа");
        auto requests = server.requests();
        // One POST and the four GETs of `resume_limit`; the call fails instead of asking a fifth
        // time.
        ASSERT_EQ(requests.size(), 5u);
        std::lock_guard held(mutex);
        for (std::size_t i = 1; i < requests.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(requests[i].method, "GET");
            // Request i resumes from the event of the stream before it: the first GET sends "e1",
            // the fourth "e4". A transport that kept only the first id would fail from the second
            // GET on.
            EXPECT_EQ(requests[i].header("last-event-id"), "e" + std::to_string(i));
            // Only a lower bound is checked, as a busy machine may stretch a wait but must not
            // shorten it. The gap runs from one arrival to the next and so includes the short
            // stream in between.
            EXPECT_GE(arrivals[i] - arrivals[i - 1], c.least_gaps[i - 1]);
        }
    }
}

// A server with a stream of its own: its GETs get the replies of `on_get` in turn (numbered from
// 0), the stream left open is fed through `stream`. "tools/call" is answered once the server's
// request sent on that stream is answered; every answer is kept.
struct ServerWithAStream {
    using OnGet = std::function<ScriptedReply(const test::RecordedRequest&, int)>;

    ServerWithAStream(OnGet get, Json ask)
        : on_get(std::move(get))
        , ask(std::move(ask))
        , server([this](const test::RecordedRequest& request, std::size_t) { return reply_to(request); })
    {
    }

    // Runs before the members are destroyed, so the server still exists when both bodies are let
    // go. A test that stops early would otherwise leave its streams held open.
    ~ServerWithAStream()
    {
        stream.release();
        call.release();
    }

    ScriptedReply reply_to(const test::RecordedRequest& request)
    {
        if (request.method == "GET")
            return on_get(request, gets++);
        if (request.method == "DELETE")
            return ScriptedReply::text(200, "", "");
        auto message = parse_json(request.body);
        const std::string method = message ? message->value("method", "") : "";
        // Every JSON reply repeats the session id, so the client has "s1" from its first answer
        // on. The lambda reads the parsed message and may be used only where `method` is known,
        // which implies that parsing succeeded.
        auto json = [&](Json result) {
            ScriptedReply reply = ScriptedReply::json(200, Json{{"id", message->at("id")}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
            reply.headers.emplace_back("Mcp-Session-Id", "s1");
            return reply;
        };
        if (method == "initialize")
            return json(Json::object());
        if (method == "tools/list")
            return json(Json{{"tools", Json::array({Json{{"name", "t"}}})}});
        if (method == "ping")
            return json(Json::object());
        if (method == "tools/call") {
            // Kept for later, because the result is written while handling another request, the
            // client's answer, which does not carry the call's id.
            call_id = message->at("id");
            // The server's request goes to the GET's stream, and the call's own stream gets
            // nothing but a comment. A client that does not listen on the GET would never see the
            // request, and the call would run out of time.
            stream.write("data: " + ask.dump() + "\n\n");
            ScriptedReply reply = sse_reply({": working\n\n"});
            reply.held = call;
            return reply;
        }
        // A message without "method" is an answer to `ask`. Notifications do have one and fall
        // through to the plain 202.
        if (message && !message->contains("method")) {
            std::lock_guard held(mutex);
            answers.push_back(*message);
            answer_sessions.push_back(request.header("mcp-session-id"));
            // Written after the answer has been recorded, so a test that has its result finds the
            // answer in `answers` as well.
            call.write("data: " + Json{{"id", call_id}, {"jsonrpc", "2.0"}, {"result", "done"}}.dump() + "\n\n");
            call.release();
        }
        return ScriptedReply::text(202, "", "");
    }

    std::vector<test::RecordedRequest> gets_seen()
    {
        std::vector<test::RecordedRequest> out;
        for (auto& request : server.requests())
            if (request.method == "GET")
                out.push_back(request);
        return out;
    }

    OnGet on_get;
    Json ask;
    // The value before the increment is the index passed to `on_get`, so the first GET is number
    // 0.
    std::atomic<int> gets{0};
    Json call_id;
    test::HeldBody stream;
    test::HeldBody call;
    std::mutex mutex;
    std::vector<Json> answers;
    std::vector<std::string> answer_sessions;
    ScriptedHttpServer server;  // last: its thread reads the members above
};

TEST(McpHttpTransport, RequestsOnTheServersOwnStreamAreAnsweredAndTheCallCompletes)
{
    // The server sends its request on the stream it opens for the GET, never in the call's
    // stream, and answers the call only once that request is answered. In the last case the
    // first GET's stream ends at once after naming an event id and a retry wait, and the
    // request comes on the stream resumed from that id.
    const Json not_found{{"code", -32601}, {"message", "Method not found"}};
    struct Case {
        const char* method;
        Json expected;  // the answer without its "id" and "jsonrpc"
        bool drops_first;
    };
    const Case cases[] = {
        {"elicitation/create", Json{{"error", not_found}}, false},
        {"sampling/createMessage", Json{{"error", not_found}}, false},
        {"roots/list", Json{{"error", not_found}}, false},
        {"ping", Json{{"result", Json::object()}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> get_times;
        const Json ask{{"id", "ask-1"}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", Json::object()}};
        // The lambda names `peer` inside its own initializer. That holds because it runs only when
        // a GET arrives, and the client is created after `peer` is complete.
        ServerWithAStream peer(
            [&](const test::RecordedRequest&, int index) {
                {
                    std::lock_guard held(mutex);
                    get_times.push_back(std::chrono::steady_clock::now());
                }
                if (c.drops_first && index == 0)
                    return sse_reply({"id: g1\nretry: 200\ndata: \n\n"});
                ScriptedReply open = sse_reply({": open\n\n"});
                open.held = peer.stream;
                return open;
            },
            ask);
        asio::io_context io;
        auto config = http_config(peer.server.base() + "/mcp", {{"timeout", 10000}});
        // With a first wait of 1 ms, the gap of 200 ms measured in the last case can only come
        // from the "retry" the server sent.
        McpServer server(config, TransportOptions{.resume_first = std::chrono::milliseconds(1)});
        auto connected = run_task(io, server.connect("0.1.39"));
        ASSERT_TRUE(connected) << connected.error().message;
        auto result = run_task(io, connected->transport->request("tools/call", Json{{"name", "t"}}, std::chrono::milliseconds(10000)));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, "done");
        {
            std::lock_guard held(peer.mutex);
            ASSERT_EQ(peer.answers.size(), 1u);
            Json expected = c.expected;
            // The common fields are added here so that the table shows just what differs: an error
            // for the three methods the client does not offer, an empty result for the ping.
            expected["id"] = "ask-1";
            expected["jsonrpc"] = "2.0";
            EXPECT_EQ(peer.answers[0], expected);
            EXPECT_EQ(peer.answer_sessions[0], "s1");
        }
        auto gets = peer.gets_seen();
        ASSERT_EQ(gets.size(), c.drops_first ? 2u : 1u);
        EXPECT_EQ(gets[0].header("accept"), "text/event-stream");
        EXPECT_EQ(gets[0].header("mcp-session-id"), "s1");
        EXPECT_EQ(gets[0].header("last-event-id"), "");
        if (c.drops_first) {
            EXPECT_EQ(gets[1].header("last-event-id"), "g1");
            std::lock_guard held(mutex);
            // The second GET must wait for the 200 ms the ended stream asked for, and it must name
            // "g1" so that the server can carry on from there.
            EXPECT_GE(get_times[1] - get_times[0], std::chrono::milliseconds(200));
        }
        // Ending the session ends the stream.
        const int closes = peer.server.client_closes();
        run_task(io, server.disconnect(std::nullopt));
        EXPECT_TRUE(test::pump_until(io, [&] { return peer.server.client_closes() > closes; }));
        auto requests = peer.server.requests();
        EXPECT_EQ(requests.back().method, "DELETE");
    }
}

TEST(McpHttpTransport, ServersStreamIsAskedForAgainOnlyWhenItMayStillCome)
{
    // 405: the server offers no stream of its own, and is not asked again. 500: asked again,
    // up to the limit of failed GETs in a row. Calls go on meanwhile.
    struct Case {
        int status;
        std::size_t gets;
    };
    // With 405 a single GET is expected. With 500 there are three, the limit given below, as each
    // failed GET counts toward it.
    for (const Case& c : {Case{405, 1}, Case{500, 3}}) {
        SCOPED_TRACE(c.status);
        // These tests make no tool call, so the request to send stays an empty object and is never
        // written.
        ServerWithAStream peer([&](const test::RecordedRequest&, int) { return ScriptedReply::text(c.status, "no"); },
                               Json::object());
        asio::io_context io;
        auto transport = start_http(io, http_config(peer.server.base() + "/mcp"),
                                    TransportOptions{.resume_first = std::chrono::milliseconds(1), .resume_limit = 3});
        ASSERT_TRUE(run_task(io, transport->request("initialize", Json::object(), quick)));
        ASSERT_TRUE(run_task(io, transport->notify("notifications/initialized", std::nullopt, quick)));
        ASSERT_TRUE(test::pump_until(io, [&] { return peer.gets_seen().size() == c.gets; }));
        // The calls check that a missing stream does not harm ordinary requests. They also give
        // the io_context time to run: with a first wait of 1 ms, a GET too many would likely show
        // up before the count is taken again.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(http_request(io, *transport));
        EXPECT_EQ(peer.gets_seen().size(), c.gets);
    }
}

TEST(McpHttpTransport, ServersStreamEndsWhenTheTransportIsReleased)
{
    // A connect stopped midway releases its transport without closing it: the stream must not
    // outlive it.
    ServerWithAStream peer(
        [&](const test::RecordedRequest&, int) {
            ScriptedReply open = sse_reply({": open\n\n"});
            open.held = peer.stream;
            return open;
        },
        Json::object());
    asio::io_context io;
    auto transport = start_http(io, http_config(peer.server.base() + "/mcp"));
    ASSERT_TRUE(run_task(io, transport->request("initialize", Json::object(), quick)));
    ASSERT_TRUE(run_task(io, transport->notify("notifications/initialized", std::nullopt, quick)));
    // The stream has to be under way before the transport goes, otherwise there would be no open
    // connection whose closing could be seen.
    ASSERT_TRUE(test::pump_until(io, [&] { return peer.gets_seen().size() == 1; }));
    // Drops the only reference the test holds, without a close(). If the task reading the stream
    // owned the transport, the two would keep each other alive and the connection would stay open.
    transport.reset();
    EXPECT_TRUE(test::pump_until(io, [&] { return peer.server.client_closes() > 0; }));
}

TEST(McpHttpTransport, EverythingServerConnectsAndCallsTools)
{
    KAVRA_NEED_EVERYTHING_SERVER();
    test::EverythingHttpPeer peer("streamableHttp");
    ASSERT_TRUE(peer.ready()) << peer.log();
    asio::io_context io;
    auto config = parse_server_config("everything", Json{{"type", "http"}, {"url", peer.base() + "/mcp"},
                                                         {"timeout", 30000}});
    ASSERT_TRUE(config);
    McpServer server(*config, TransportOptions{});
    auto connected = run_task(io, server.connect("0.1.39"));
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(server.status(), "connected");
    auto& transport = *connected->transport;
    // The text is Cyrillic, so the comparison below also checks that UTF-8 passes unharmed through
    // the JSON in both directions.
    auto echo = run_task(io, transport.request("tools/call", Json{{"name", "echo"}, {"arguments", {{"message", "привет"}}}},
                                               std::chrono::milliseconds(30000)));
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(echo->at("content").at(0).at("text"), "Echo: привет");
    // The token asks the server to report progress while it works, one second in three steps. The
    // transport must pass over such notifications and still hand back the call's final result.
    auto progress = run_task(
        io, transport.request("tools/call",
                              Json{{"name", "trigger-long-running-operation"},
                                   {"arguments", {{"duration", 1}, {"steps", 3}}},
                                   {"_meta", {{"progressToken", "p1"}}}},
                              std::chrono::milliseconds(30000)));
    ASSERT_TRUE(progress) << progress.error().message;
    EXPECT_NE(progress->dump().find("completed"), std::string::npos) << progress->dump();
    run_task(io, server.disconnect(std::nullopt));
}

}  // namespace
}  // namespace kavra::mcp
