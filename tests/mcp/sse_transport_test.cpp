/*
 * Checks the client side of the legacy SSE transport, where a GET holds a stream open and requests
 * go out as separate POSTs. The stream must first name the endpoint to post to; after that,
 * replies come back on it and are matched to the waiting request, while the POST itself gets only
 * a 202. Scripted servers play the peer, and the last test talks to a real one. The client's tasks
 * advance only while the test runs its io_context, so effects seen by the server are awaited with
 * pump_until.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_transport.hpp"
#include "http_peer.hpp"
#include "mcp_test_support.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::mcp {
namespace {

namespace asio = boost::asio;
using test::HeldBody;
using test::RecordedRequest;
using test::pump_until;
using test::run_task;
using test::ScriptedHttpServer;
using test::ScriptedReply;

// The timeout is the entry's own "timeout" field in milliseconds, separate from the limit given to
// each request. Tests in which it has to run out, or be outlived, pass 300 to stay short.
McpServerConfig sse_config(const std::string& url, int timeout_ms = 2000)
{
    auto config = parse_server_config("s", Json{{"type", "sse"}, {"url", url}, {"timeout", timeout_ms}});
    EXPECT_TRUE(config) << config.error().message;
    return *config;
}

// The blank line at the end is what makes the client dispatch the event. Only one data line is
// written, so `data` must hold no line break; a dumped Json fits. With an empty name the event
// line is left out, and the SSE format then treats the event as a "message".
std::string sse_event(const std::string& name, const std::string& data)
{
    std::string out;
    if (!name.empty())
        out += "event: " + name + "\n";
    return out + "data: " + data + "\n\n";
}

// A legacy endpoint played by the scripted server: GET opens a held stream that starts with
// `opening`; each POST is accepted with 202 and, when `reply_name` is set, its request is
// answered on the stream with that event name ("" for an unnamed event).
struct LegacyServer {
    // The script captures `this` to reach `stream`, so the object must stay where it was built
    // while the server runs.
    explicit LegacyServer(std::string opening, std::optional<std::string> reply_name = "message")
        : server([this, opening, reply_name](const RecordedRequest& request, std::size_t) {
            if (request.method == "GET") {
                ScriptedReply reply = ScriptedReply::sse({opening});
                reply.held = stream;
                return reply;
            }
            // A message without an id is a notification and gets no answer on the stream. The
            // result repeats the target of the POST, which lets a test see which endpoint was
            // used: a ping posted to /first comes back as {"at": "/first"}. The answer is written
            // before the 202 is returned, so the client may read it first.
            if (reply_name) {
                auto message = parse_json(request.body);
                if (message && message->contains("id")) {
                    Json answer{{"id", message->at("id")}, {"jsonrpc", "2.0"}, {"result", {{"at", request.target}}}};
                    stream.write(sse_event(*reply_name, answer.dump()));
                }
            }
            return ScriptedReply::text(202, "", "");
        })
    {
    }
    // Ends the held GET before the members are destroyed, so the server does not go down with a
    // stream still waiting for data.
    ~LegacyServer() { stream.release(); }

    // Declared before the server on purpose: the script uses the stream, so it has to exist before
    // the server can take a request and has to outlive it.
    HeldBody stream;
    ScriptedHttpServer server;
};

// Returns as soon as the start has succeeded or failed. The task that reads the stream stays on
// `io` and goes on only when a later call runs that context again.
Result<std::shared_ptr<McpTransport>> start_sse(asio::io_context& io, const McpServerConfig& config)
{
    return run_task(io, start_transport(config, "0.1.39", TransportOptions{}));
}

// `limit` bounds the wait for the reply on the stream, whatever timeout the configuration gives.
Result<Json> sse_ping(asio::io_context& io, McpTransport& transport, std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
{
    return run_task(io, transport.request("ping", std::nullopt, limit));
}

TEST(McpSseTransport, EndpointIsTrimmedAndResolvedOnTheConfiguredOrigin)
{
    // SSE strips one blank after the colon and joins data lines with a line break, so the data
    // here is " /m?s=1 " followed by a line break. Untrimmed, that would be no usable target;
    // trimmed, it is resolved against the configured base and keeps its query.
    LegacyServer legacy("event: endpoint\ndata:  /m?s=1 \ndata:\n\n");
    asio::io_context io;
    auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse"));
    ASSERT_TRUE(transport) << transport.error().message;
    auto reply = sse_ping(io, **transport);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->at("at"), "/m?s=1");
    auto seen = legacy.server.requests();
    // The GET and the ping are the only requests: starting the transport posts nothing by itself.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
    EXPECT_EQ(seen[1].header("accept"), "application/json");
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
    EXPECT_EQ(seen[1].header("mcp-protocol-version"), "");
    EXPECT_EQ(seen[1].header("user-agent"), "Kavra-Desktop/0.1.39");
    run_task(io, (*transport)->close());
    // The server notices the end of the connection some time after close() has returned, so the
    // count is polled while `io` keeps running.
    EXPECT_TRUE(pump_until(io, [&] { return legacy.server.client_closes() > 0; }));
}

TEST(McpSseTransport, ForeignEndpointIsRefusedAndTheStartTimesOut)
{
    // The endpoint names another host than the configured URL. Refusing it does not fail the start
    // at once: the start goes on waiting for a usable endpoint until its 300 ms are over, and so
    // reports that none was received.
    LegacyServer legacy(sse_event("endpoint", "http://other.test/x"));
    asio::io_context io;
    testing::internal::CaptureStderr();
    auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse", 300));
    // The capture is taken back before the first ASSERT, which may leave the test; otherwise
    // stderr would stay redirected for the tests that follow.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().message, "MCP SSE: не получен endpoint");
    EXPECT_NE(err.find("MCP SSE: endpoint на другом адресе — отклонён\n"), std::string::npos) << err;
    EXPECT_TRUE(pump_until(io, [&] { return legacy.server.client_closes() > 0; }));
}

TEST(McpSseTransport, LaterEndpointReplacesTheFirst)
{
    LegacyServer legacy(sse_event("endpoint", "/first"));
    asio::io_context io;
    auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse"));
    ASSERT_TRUE(transport) << transport.error().message;
    auto first = sse_ping(io, **transport);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->at("at"), "/first");
    legacy.stream.write(sse_event("endpoint", "/second"));
    // The reader takes the new endpoint at its own pace: ask until it is used.
    std::string at;
    // Both endpoints are served alike, so a ping sent before the switch still succeeds and merely
    // reports "/first". The count bounds the loop if the switch never comes.
    for (int i = 0; i < 200 && at != "/second"; ++i) {
        auto next = sse_ping(io, **transport);
        ASSERT_TRUE(next) << next.error().message;
        at = next->at("at");
    }
    EXPECT_EQ(at, "/second");
    run_task(io, (*transport)->close());
    EXPECT_TRUE(pump_until(io, [&] { return legacy.server.client_closes() > 0; }));
}

TEST(McpSseTransport, NamedAndUnnamedRepliesAreDelivered)
{
    for (const char* name : {"message", ""}) {
        SCOPED_TRACE(name);
        LegacyServer legacy(sse_event("endpoint", "/m"), std::string(name));
        asio::io_context io;
        auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse"));
        ASSERT_TRUE(transport) << transport.error().message;
        auto reply = sse_ping(io, **transport);
        ASSERT_TRUE(reply) << reply.error().message;
        run_task(io, (*transport)->close());
        EXPECT_TRUE(pump_until(io, [&] { return legacy.server.client_closes() > 0; }));
    }
}

TEST(McpSseTransport, StartFailures)
{
    {
        ScriptedHttpServer server;
        // The body never ends, so the dropped answer closes its connection.
        ScriptedReply missing = ScriptedReply::text(404, "nope");
        missing.framing = ScriptedReply::Framing::chunked;
        missing.after = ScriptedReply::After::hang;
        server.push(missing);
        asio::io_context io;
        auto transport = start_sse(io, sse_config(server.base() + "/sse"));
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error().message, "MCP SSE GET: 404 Not Found");
        EXPECT_TRUE(pump_until(io, [&] { return server.client_closes() > 0; }));
    }
    {
        ScriptedHttpServer server;
        // The stream is not held, so it ends after a comment and a "message" event. Neither is an
        // endpoint, and the start fails on the end of the stream instead of waiting for its
        // timeout.
        server.push(ScriptedReply::sse({": hello\n\n", sse_event("message", "{}")}));
        asio::io_context io;
        auto transport = start_sse(io, sse_config(server.base() + "/sse"));
        ASSERT_FALSE(transport);
        EXPECT_EQ(transport.error().message, "MCP SSE-поток закрылся до события endpoint");
    }
    {
        asio::io_context io;
        test::RefusingPort refusing;
        auto transport = start_sse(io, sse_config("http://127.0.0.1:" + std::to_string(refusing.port()) + "/sse"));
        ASSERT_FALSE(transport);
        // Only the prefix is fixed; the rest describes the connection error.
        EXPECT_TRUE(transport.error().message.starts_with("MCP SSE GET: ")) << transport.error().message;
    }
}

TEST(McpSseTransport, FailedPostReportsStatusAndBody)
{
    HeldBody stream;
    ScriptedHttpServer server([&](const RecordedRequest& request, std::size_t) {
        if (request.method == "GET") {
            ScriptedReply reply = ScriptedReply::sse({sse_event("endpoint", "/m")});
            reply.held = stream;
            return reply;
        }
        // A refused POST means no reply will come on the stream, so the request has to fail with
        // this status and body rather than wait for its limit.
        return ScriptedReply::text(500, "boom");
    });
    asio::io_context io;
    auto transport = start_sse(io, sse_config(server.base() + "/sse"));
    ASSERT_TRUE(transport) << transport.error().message;
    auto reply = sse_ping(io, **transport);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "MCP SSE POST 500 Internal Server Error: boom");
    run_task(io, (*transport)->close());
    EXPECT_TRUE(pump_until(io, [&] { return server.client_closes() > 0; }));
    stream.release();
}

TEST(McpSseTransport, RequestsOfTheServerAreAnsweredAtOnceAndNeverTakenAsReplies)
{
    // On a call the server asks with the call's own id and pings; it answers the call only
    // once both of its requests are answered.
    HeldBody stream;
    // Guards `answers` and `call_id`, which the script fills while it serves requests and the test
    // body reads `answers` afterwards.
    std::mutex mutex;
    std::vector<std::string> answers;
    std::optional<Json> call_id;
    ScriptedHttpServer server([&](const RecordedRequest& request, std::size_t) {
        if (request.method == "GET") {
            ScriptedReply reply = ScriptedReply::sse({sse_event("endpoint", "/m")});
            reply.held = stream;
            return reply;
        }
        auto message = parse_json(request.body);
        std::lock_guard held(mutex);
        // The client's ping has id 1, and the server now sends a request with that same id. A
        // client that matched by id alone would take it for the reply and end the ping early; the
        // "method" field is what marks it as a request.
        if (message && message->value("method", "") == "ping") {
            call_id = message->at("id");
            Json ask{{"id", *call_id}, {"jsonrpc", "2.0"}, {"method", "elicitation/create"}, {"params", Json::object()}};
            stream.write(sse_event("message", ask.dump()));
            stream.write(sse_event("message", R"({"id":"p1","jsonrpc":"2.0","method":"ping"})"));
        } else if (message && !message->contains("method")) {
            answers.push_back(message->dump());
            if (answers.size() == 2)
                stream.write(sse_event("message", Json{{"id", *call_id}, {"jsonrpc", "2.0"}, {"result", "answered"}}.dump()));
        }
        return ScriptedReply::text(202, "", "");
    });
    asio::io_context io;
    auto transport = start_sse(io, sse_config(server.base() + "/sse"));
    ASSERT_TRUE(transport) << transport.error().message;
    auto reply = sse_ping(io, **transport, std::chrono::milliseconds(20000));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, "answered");
    {
        // Each answer is a POST of its own: they may arrive in either order.
        std::lock_guard held(mutex);
        // Sorting by text gives a fixed order: the keys are dumped alphabetically, so the answer
        // starting with "error" comes before the one starting with "id". An unsupported method
        // gets error -32601, while the server's ping gets an empty result.
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (std::vector<std::string>{
                               R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})",
                               R"({"id":"p1","jsonrpc":"2.0","result":{}})"}));
    }
    run_task(io, (*transport)->close());
    stream.release();
}

TEST(McpSseTransport, StreamOutlivesTheTimeout)
{
    LegacyServer legacy(sse_event("endpoint", "/m"));
    asio::io_context io;
    auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse", 300));
    ASSERT_TRUE(transport) << transport.error().message;
    // Time passes on purpose: the GET's limit must not bound the stream.
    run_task(io, []() -> asio::awaitable<void> {
        // One second is more than three times the configured 300 ms, so a stream bound by that
        // timeout would be gone before the ping.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }());
    auto reply = sse_ping(io, **transport, std::chrono::milliseconds(300));
    ASSERT_TRUE(reply) << reply.error().message;
    run_task(io, (*transport)->close());
    EXPECT_TRUE(pump_until(io, [&] { return legacy.server.client_closes() > 0; }));
}

TEST(McpSseTransport, AfterTheStreamEndedRequestsArePostedAndTimeOut)
{
    LegacyServer legacy(sse_event("endpoint", "/m"), std::nullopt);
    asio::io_context io;
    auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse", 300));
    ASSERT_TRUE(transport) << transport.error().message;
    // The script was built without a reply name, so a ping gets its 202 but no answer, and ending
    // the stream is what decides its fate.
    legacy.stream.release();
    // A request waiting when the stream ends is failed by the reader.
    auto waiting = sse_ping(io, **transport, std::chrono::milliseconds(10000));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message, "MCP-сервер отключился");
    // With no reader left, nothing can answer or fail this request, so it ends at its own limit:
    // 300 ms, shown as 0.3 s.
    auto late = sse_ping(io, **transport, std::chrono::milliseconds(300));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "MCP-сервер не ответил за 0.3 с");
    // The GET and two POSTs: the second ping was still sent although the stream had ended.
    EXPECT_EQ(legacy.server.requests().size(), 3u);
}

TEST(McpSseTransport, CloseFailsWaitingRequestsAndEndsTheStream)
{
    LegacyServer legacy(sse_event("endpoint", "/m"), std::nullopt);
    asio::io_context io;
    auto transport = start_sse(io, sse_config(legacy.server.base() + "/sse"));
    ASSERT_TRUE(transport) << transport.error().message;
    // Waits until the server has seen two requests, the GET and the ping, so that close() meets a
    // request that is already waiting. The timer gives `io` back between looks; a plain loop would
    // keep the ping from being sent.
    auto closer = [](std::shared_ptr<McpTransport> t, ScriptedHttpServer& server) -> asio::awaitable<void> {
        while (server.requests().size() < 2) {
            asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_await t->close();
    };
    // Both tasks must share one run of `io`, since the ping ends only through the close. The
    // closing task returns a dummy int because run_both stores each result in an optional, which
    // cannot hold void. Its lambda is a temporary that lives until the whole call is over, so its
    // captures stay valid while the coroutine runs.
    auto [reply, closed] = test::run_both(io, (*transport)->request("ping", std::nullopt, std::chrono::milliseconds(10000)),
                                          [&]() -> asio::awaitable<int> {
                                              co_await closer(*transport, legacy.server);
                                              co_return 0;
                                          }());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "MCP-сервер отключился");
    EXPECT_TRUE(pump_until(io, [&] { return legacy.server.client_closes() > 0; }));
}

TEST(McpSseTransport, EverythingServerOverLegacySse)
{
    KAVRA_NEED_EVERYTHING_SERVER();
    test::EverythingHttpPeer peer("sse");
    ASSERT_TRUE(peer.ready()) << peer.log();
    asio::io_context io;
    auto config = parse_server_config("everything", Json{{"type", "sse"}, {"url", peer.base() + "/sse"},
                                                         {"timeout", 30000}});
    ASSERT_TRUE(config);
    McpServer server(*config, TransportOptions{});
    auto connected = run_task(io, server.connect("0.1.39"));
    ASSERT_TRUE(connected) << connected.error().message;
    // The peer's own log shows that messages reached it by POST.
    EXPECT_TRUE(peer.log_has("Client Message from"));
    auto echo = run_task(io, connected->transport->request("tools/call",
                                                            Json{{"name", "echo"}, {"arguments", {{"message", "привет"}}}},
                                                            std::chrono::milliseconds(30000)));
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(echo->at("content").at(0).at("text"), "Echo: привет");
    // The test lets go of its reference to the transport first, so that it does not keep the
    // connection alive past the disconnect.
    connected.value().transport.reset();
    run_task(io, server.disconnect(std::nullopt));
    EXPECT_TRUE(pump_until(io, [&] { return peer.log_has("Client Disconnected"); })) << peer.log();
}

}  // namespace
}  // namespace kavra::mcp
