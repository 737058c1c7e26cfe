#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::http {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedReply;

struct Read {
    long status = 0;
    std::string body;
    std::optional<http::Failure> failure;
};

Read fetch(Runtime& runtime, const HttpClient& client, const std::string& url)
{
    auto task = [&]() -> asio::awaitable<Read> {
        RedirectRequest request{.method = "GET", .url = Url::parse(url).value(), .headers = {}, .body = std::nullopt};
        auto sending = client.send(std::move(request));
        SendOutcome sent = co_await std::move(sending);
        Read read;
        if (auto* failure = std::get_if<http::Failure>(&sent)) {
            read.failure = *failure;
            co_return read;
        }
        auto& answer = std::get<HttpAnswer>(sent);
        read.status = answer.head.status;
        for (;;) {
            http::BodyEvent event = co_await answer.body.next();
            if (auto* chunk = std::get_if<std::string>(&event)) {
                read.body += *chunk;
            } else {
                if (auto* failure = std::get_if<http::Failure>(&event))
                    read.failure = *failure;
                co_return read;
            }
        }
    };
    return asio::co_spawn(runtime.executor(), task(), asio::use_future).get();
}

// A body far larger than the queue between the driver and its reader arrives whole and in
// order, through every pause and resume of the transfer.
TEST(HttpClientTest, LargeBodiesArriveWholeThroughTheBoundedQueue)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = HttpClient::create(HttpClientSettings{.user_agent = "t", .proxy = ProxyMode::none});
    ASSERT_TRUE(client.has_value());
    std::string body;
    for (int i = 0; body.size() < (8u << 20); ++i)
        body += std::to_string(i) + ",";
    ScriptedHttpServer server;
    ScriptedReply reply{.status = 200, .framing = ScriptedReply::Framing::chunked};
    for (std::size_t at = 0; at < body.size(); at += 65536)
        reply.chunks.push_back({body.substr(at, 65536)});
    server.push(reply);
    Read read = fetch(runtime, **client, server.base() + "/big");
    EXPECT_FALSE(read.failure.has_value());
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body.size(), body.size());
    EXPECT_TRUE(read.body == body);
}

// An answer's head and body leave the scripted server in separate writes; with Nagle's algorithm
// the second would wait for the client's delayed acknowledgement of the first (some 40 ms a
// request, on every kept-alive connection). Every connection the server accepts has it off,
// read back from the server's own socket: the first and the kept-alive ones alike.
TEST(HttpClientTest, ScriptedServerSendsWithoutWaitingForAnAcknowledgement)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = HttpClient::create(HttpClientSettings{.user_agent = "t", .proxy = ProxyMode::none});
    ASSERT_TRUE(client.has_value());
    ScriptedHttpServer server;
    server.push(ScriptedReply::json(200, R"({"ok":true})"));
    for (int round = 0; round < 3; ++round) {
        Read read = fetch(runtime, **client, server.base() + "/ping");
        ASSERT_EQ(read.status, 200);
        ASSERT_EQ(read.body, R"({"ok":true})");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_TRUE(request.no_delay) << "connection " << request.connection;
}

// The scripted server holds one answer open while it serves another connection, and ends it
// when the test releases it.
TEST(HttpClientTest, HeldAnswersEndWhenReleased)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = HttpClient::create(HttpClientSettings{.user_agent = "t", .proxy = ProxyMode::none});
    ASSERT_TRUE(client.has_value());
    test::HeldBody held;
    ScriptedHttpServer server([&](const test::RecordedRequest& request, std::size_t) {
        if (request.target != "/held")
            return ScriptedReply::text(200, "other");
        ScriptedReply reply = ScriptedReply::sse({"a"});
        reply.held = held;
        return reply;
    });
    auto held_read = std::async(std::launch::async, [&] { return fetch(runtime, **client, server.base() + "/held"); });
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(fetch(runtime, **client, server.base() + "/other").body, "other");
    held.write("b");
    held.write("c");
    held.release();
    Read read = held_read.get();
    EXPECT_FALSE(read.failure.has_value());
    EXPECT_EQ(read.body, "abc");
}

// A whole answer is taken up to its cap, however its pieces fall; one byte past it fails with
// the caller's text and the rest is never waited for: the connection is dropped even while the
// server holds it open.
TEST(HttpClientTest, FetchWholeStopsAtItsCap)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = HttpClient::create(HttpClientSettings{.user_agent = "t", .proxy = ProxyMode::none});
    ASSERT_TRUE(client.has_value());
    auto pieces = [](std::vector<std::string> parts) {
        ScriptedReply reply{.status = 200, .framing = ScriptedReply::Framing::chunked};
        for (auto& part : parts)
            reply.chunks.push_back({.bytes = std::move(part), .delay = std::chrono::milliseconds(5)});
        return reply;
    };
    ScriptedReply endless = pieces({"abcdef", "ghijk"});
    endless.after = ScriptedReply::After::hang;
    struct Row {
        const char* name;
        ScriptedReply reply;
        std::optional<std::string> body;  // none: fails past the cap
    } rows[] = {
        {"exactly the cap in pieces", pieces({"abcd", "efgh", "ij"}), "abcdefghij"},
        {"one byte past in the last piece", pieces({"abcd", "efgh", "ijk"}), std::nullopt},
        {"past the cap at once", pieces({"abcdefghijk"}), std::nullopt},
        {"past the cap of a body without end", endless, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer server;
        server.push(row.reply);
        auto task = [&]() -> asio::awaitable<WholeAnswer> {
            RedirectRequest request{
                .method = "GET", .url = Url::parse(server.base() + "/x").value(), .headers = {}, .body = std::nullopt};
            return fetch_whole(**client, std::move(request), std::chrono::seconds(60), 10, "слишком много");
        };
        WholeAnswer answer = asio::co_spawn(runtime.executor(), task(), asio::use_future).get();
        EXPECT_FALSE(answer.late);
        if (row.body) {
            EXPECT_FALSE(answer.failure.has_value());
            EXPECT_EQ(answer.body, *row.body);
            continue;
        }
        ASSERT_TRUE(answer.failure.has_value());
        EXPECT_TRUE(answer.failure->over_cap);
        EXPECT_EQ(answer.failure->cause, "слишком много");
        EXPECT_TRUE(answer.body.empty());
        if (row.reply.after == ScriptedReply::After::hang) {
            EXPECT_TRUE(server.wait_client_close());
        }
    }
}

TEST(HttpClientTest, FailuresAreClassified)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    auto client = HttpClient::create(HttpClientSettings{.user_agent = "t", .proxy = ProxyMode::none});
    ASSERT_TRUE(client.has_value());
    test::RefusingPort refusing;
    Read refused = fetch(runtime, **client, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_TRUE(refused.failure->connect);
    EXPECT_FALSE(refused.failure->timeout);
    EXPECT_EQ(refused.failure->cause, "Connection refused");

    ScriptedHttpServer server;
    server.push(ScriptedReply{.status = 200, .chunks = {{"part"}}, .after = ScriptedReply::After::cut});
    Read cut = fetch(runtime, **client, server.base() + "/");
    ASSERT_TRUE(cut.failure.has_value());
    EXPECT_FALSE(cut.failure->connect);
    EXPECT_FALSE(cut.failure->timeout);
    EXPECT_EQ(cut.body, "part");
}

}  // namespace
}  // namespace kavra::http
