/*
 * Sends real HTTP requests from the provider clients to scripted local servers and checks what
 * arrived there. It covers the choice between proxy and direct connection, connection reuse, kinds
 * of failure, and redirects with their headers. Each test fixes the proxy variables with
 * ProxyEnvironment before it creates the ProviderHttp, then runs a request as a coroutine on a
 * Runtime and blocks until the answer has been read. The servers' recorded requests then show
 * which route was taken and which headers were sent.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "core/timing.hpp"
#include "llm/provider_http.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::llm {
namespace {

// The scripted server answers every request with 200 "ok" and keeps the connection open; it
// records the request target as sent, so it also serves as a forward proxy.
using test::RecordedRequest;
using test::ScriptedHttpServer;
using test::ScriptedReply;

// Sets the proxy variables for one test and puts the old values back afterwards.
class ProxyEnvironment {
public:
    // Clears every spelling first, so variables from the surrounding shell cannot change the
    // route, and then sets only the lower-case names that were given. With nullopt the variable
    // stays unset.
    explicit ProxyEnvironment(std::optional<std::string> http_proxy, std::optional<std::string> no_proxy = {})
    {
        for (const char* name : names) {
            // The value is copied before the variable is removed, because the pointer from getenv
            // may not stay valid after that.
            if (const char* value = std::getenv(name))
                saved_[name] = value;
            ::unsetenv(name);
        }
        if (http_proxy)
            ::setenv("http_proxy", http_proxy->c_str(), 1);
        if (no_proxy)
            ::setenv("no_proxy", no_proxy->c_str(), 1);
    }
    ~ProxyEnvironment()
    {
        // Unsetting comes first so that a variable that did not exist before the test is gone
        // again; only names found in saved_ get a value back.
        for (const char* name : names) {
            ::unsetenv(name);
            if (auto it = saved_.find(name); it != saved_.end())
                ::setenv(name, it->second.c_str(), 1);
        }
    }

private:
    static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    // Holds only the variables that were set, so a missing entry means "was unset", which differs
    // from an empty value.
    std::map<std::string, std::string> saved_;
};

constexpr const char* test_user_agent = "Kavra-Desktop/1.2.3 (Linux)";

// Returns null after a failed creation, since a function with a result cannot use ASSERT. Callers
// check the pointer before using it.
std::shared_ptr<ProviderHttp> make_http()
{
    auto http = ProviderHttp::create(test_user_agent, Timing::defaults());
    EXPECT_TRUE(http.has_value());
    return http ? *http : nullptr;
}

// What a model call sees of one exchange: the head, the whole body, or the failure.
struct Exchanged {
    long status = 0;
    // Chunks are appended as they arrive, so after a failure in the middle it keeps the part
    // already received.
    std::string body;
    // Set both when no head arrived and when the body broke off later; in the second case status
    // is already filled in.
    std::optional<http::Failure> failure;
};

// Sends `request` the way model calls do (http::HttpClient::send on the runtime, through the
// client's MultiDriver) and reads the answer to its end.
Exchanged exchange(Runtime& runtime, const http::HttpClient& client, http::RedirectRequest request)
{
    // The coroutine reaches the arguments through references held in this lambda object. Both have
    // to outlive it, which works because the function does not return before the coroutine has
    // finished.
    auto task = [&]() -> asio::awaitable<Exchanged> {
        auto sending = client.send(std::move(request));
        http::SendOutcome sent = co_await std::move(sending);
        Exchanged seen;
        if (auto* failure = std::get_if<http::Failure>(&sent)) {
            seen.failure = *failure;
            co_return seen;
        }
        auto& answer = std::get<http::HttpAnswer>(sent);
        seen.status = answer.head.status;
        // A text event is a chunk and the loop goes on; a failure or any other event ends the
        // body.
        for (;;) {
            http::BodyEvent event = co_await answer.body.next();
            if (auto* chunk = std::get_if<std::string>(&event)) {
                seen.body += *chunk;
                continue;
            }
            if (auto* failure = std::get_if<http::Failure>(&event))
                seen.failure = *failure;
            co_return seen;
        }
    };
    // Blocks the calling thread until a runtime worker has finished the task, and rethrows an
    // exception that left the coroutine. Calling it from a worker would block the thread that may
    // be needed to finish.
    return asio::co_spawn(runtime.executor(), task(), asio::use_future).get();
}

http::RedirectRequest get_request(const std::string& url)
{
    return http::RedirectRequest{.method = "GET", .url = Url::parse(url).value(), .headers = {}, .body = std::nullopt};
}

// Both clients live under the same proxy setting, so the different routes come from the client and
// not from the environment.
TEST(ProviderHttpTest, StandardClientUsesTheEnvironmentProxyAndDirectClientNever)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    ScriptedHttpServer provider;
    ScriptedHttpServer proxy;
    ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));
    auto http = make_http();
    ASSERT_TRUE(http);

    // provider.test resolves nowhere: only the proxy can answer for it.
    const std::string through_proxy = "http://provider.test:" + std::to_string(provider.port()) + "/v1/models";
    Exchanged proxied = exchange(runtime, http->standard(), get_request(through_proxy));
    ASSERT_FALSE(proxied.failure.has_value()) << proxied.failure->cause;
    EXPECT_EQ(proxied.status, 200);
    EXPECT_EQ(proxied.body, "ok");

    Exchanged direct = exchange(runtime, http->direct(), get_request(provider.base() + "/"));
    ASSERT_FALSE(direct.failure.has_value()) << direct.failure->cause;
    EXPECT_EQ(direct.status, 200);

    auto at_proxy = proxy.requests();
    ASSERT_EQ(at_proxy.size(), 1u);
    // A proxy receives the full address as the request target, while the provider itself sees only
    // the path "/". The form of the target therefore confirms the route.
    EXPECT_EQ(at_proxy[0].target, through_proxy);
    auto at_provider = provider.requests();
    ASSERT_EQ(at_provider.size(), 1u);
    EXPECT_EQ(at_provider[0].target, "/");
    for (const auto& request : {at_proxy[0], at_provider[0]})
        EXPECT_EQ(request.header("user-agent"), "Kavra-Desktop/1.2.3 (Linux)");
}

// Covers reuse of the connection and the exact form of a request with a body, and checks that
// nothing from the first request leaks into the second.
TEST(ProviderHttpTest, RequestsInARowShareOneConnectionAndCarryTheirHeadersAndBody)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    ScriptedHttpServer provider;
    ProxyEnvironment environment(std::nullopt);
    auto http = make_http();
    ASSERT_TRUE(http);

    // The body {"a":1} is seven bytes long, which is the content-length expected below.
    http::RedirectRequest post{.method = "POST",
                         .url = Url::parse(provider.base() + "/v1/chat/completions").value(),
                         .headers = {},
                         .body = R"({"a":1})"};
    post.headers.set("Authorization", http::HeaderValue{"Bearer k", true});
    post.headers.set("Content-Type", "application/json");
    post.headers.set("anthropic-beta", "");
    Exchanged first = exchange(runtime, http->standard(), std::move(post));
    ASSERT_FALSE(first.failure.has_value()) << first.failure->cause;
    Exchanged second = exchange(runtime, http->standard(), get_request(provider.base() + "/second"));
    ASSERT_FALSE(second.failure.has_value()) << second.failure->cause;

    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Reuse is possible because exchange reads the first body to its end before the second request
    // starts.
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // A header with an empty value is sent empty, not dropped.
    ASSERT_TRUE(requests[0].headers.contains("anthropic-beta"));
    EXPECT_EQ(requests[0].header("anthropic-beta"), "");
    // The body goes with its length at once: no 100 Continue wait, no chunked framing.
    EXPECT_EQ(requests[0].header("content-length"), "7");
    EXPECT_FALSE(requests[0].headers.contains("expect"));
    EXPECT_FALSE(requests[0].headers.contains("transfer-encoding"));
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/second");
    // The second request goes over the same connection but must not inherit the credential of the
    // first.
    EXPECT_FALSE(requests[1].headers.contains("authorization"));
}

// A refused connection sets the connect flag and neither of the other two, so callers can tell it
// from a timeout or a cancellation.
TEST(ProviderHttpTest, TransportFailuresAreFailuresWithTheirKind)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    ProxyEnvironment environment(std::nullopt);
    auto http = make_http();
    ASSERT_TRUE(http);
    test::RefusingPort refusing;
    Exchanged refused =
        exchange(runtime, http->direct(), get_request("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_TRUE(refused.failure->connect);
    EXPECT_FALSE(refused.failure->timeout);
    EXPECT_FALSE(refused.failure->cancelled);

    // The clients speak http and https only.
    Exchanged other_scheme = exchange(runtime, http->direct(), get_request("file:///etc/hostname"));
    ASSERT_TRUE(other_scheme.failure.has_value());
    // An empty body shows that nothing of the local file was handed out.
    EXPECT_EQ(other_scheme.body, "");
}

// What `send` brought back: the final status, or why nothing came.
struct Sent {
    long status = 0;
    std::string body;
    std::optional<http::Failure> failure;
};

// Redirects are followed inside client.send, so the status and the body are those of the last hop.
// A first server that answers 307 is visible only in its recorded requests.
Sent send_on(Runtime& runtime, const http::HttpClient& client, http::RedirectRequest request)
{
    auto task = [&]() -> asio::awaitable<Sent> {
        auto sending = client.send(std::move(request));
        http::SendOutcome outcome = co_await std::move(sending);
        Sent sent;
        if (auto* failure = std::get_if<http::Failure>(&outcome)) {
            sent.failure = *failure;
            co_return sent;
        }
        auto& answer = std::get<http::HttpAnswer>(outcome);
        sent.status = answer.head.status;
        for (;;) {
            http::BodyEvent event = co_await answer.body.next();
            if (auto* chunk = std::get_if<std::string>(&event)) {
                sent.body += *chunk;
                continue;
            }
            if (auto* failure = std::get_if<http::Failure>(&event))
                sent.failure = *failure;
            co_return sent;
        }
    };
    return asio::co_spawn(runtime.executor(), task(), asio::use_future).get();
}

// Status 307 keeps the method and the body on the next hop, unlike 303, which turns a POST into a
// GET. The redirect test relies on this when it looks for "{}" at the second server.
ScriptedReply redirect_to(const std::string& location)
{
    return ScriptedReply{.status = 307, .headers = {{"Location", location}}};
}

// A provider header is a credential when its value is marked sensitive, whatever its name:
// none of them may reach another origin, while the other headers go on.
TEST(ProviderHttpTest, RedirectToAnotherOriginLeavesEverySensitiveHeaderBehind)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    ProxyEnvironment environment(std::nullopt);
    // Declared before the first server because that one's handler refers to it and needs its
    // address. The two listen on different ports, which makes them different origins.
    ScriptedHttpServer second;
    ScriptedHttpServer first([&](const RecordedRequest&, std::size_t) { return redirect_to(second.base() + "/v1/b"); });
    auto http = make_http();
    ASSERT_TRUE(http);

    http::RedirectRequest request{.method = "POST", .url = *Url::parse(first.base() + "/v1/a"), .body = std::string("{}")};
    request.headers.set("Authorization", http::HeaderValue{"Bearer k", true});
    request.headers.set("X-Session-Token", http::HeaderValue{"s3cret", true});
    // Not marked sensitive, but a cookie must stay behind as well, as the checks at the second
    // server show.
    request.headers.set("Cookie", "plain=1");
    request.headers.set("X-Trace", "t1");
    request.headers.set("anthropic-version", "2023-06-01");
    // The client has to be chosen before the request is moved away in the next statement, since
    // the choice reads its address.
    const http::HttpClient& client = http->client_for(request.url);
    Sent sent = send_on(runtime, client, std::move(request));
    ASSERT_FALSE(sent.failure.has_value()) << sent.failure->cause;
    EXPECT_EQ(sent.status, 200);

    auto at_first = first.requests();
    ASSERT_EQ(at_first.size(), 1u);
    // Shows that the credentials did leave for the first server, so their absence at the second is
    // the effect of the redirect.
    EXPECT_EQ(at_first[0].header("x-session-token"), "s3cret");
    EXPECT_EQ(at_first[0].header("authorization"), "Bearer k");
    auto at_second = second.requests();
    ASSERT_EQ(at_second.size(), 1u);
    EXPECT_EQ(at_second[0].target, "/v1/b");
    EXPECT_EQ(at_second[0].body, "{}");
    for (const char* name : {"authorization", "x-session-token", "cookie"})
        EXPECT_FALSE(at_second[0].headers.contains(name)) << name;
    EXPECT_EQ(at_second[0].header("x-trace"), "t1");
    EXPECT_EQ(at_second[0].header("anthropic-version"), "2023-06-01");
}

// Whether a hop goes through the proxy is decided for that hop's address: a local host always
// directly, any other host as the proxy variables say for it. "models.test" exists only for
// the proxy (the test has no name service), and 0.0.0.0 reaches this machine without counting
// as a local host, so no_proxy can name it.
TEST(ProviderHttpTest, EachRedirectHopChoosesProxyOrDirectForItsOwnAddress)
{
    Runtime runtime(Runtime::Threads{.workers = 2, .blocking = 1});
    // The path ending in "/a" is the first hop and leads to the address in the X-Next header; any
    // other path is the final one. The reply text names the server that gave it.
    ScriptedHttpServer peer([](const RecordedRequest& request, std::size_t) {
        return request.target == "/a" ? redirect_to(request.header("x-next")) : ScriptedReply::text(200, "peer");
    });
    ScriptedHttpServer proxy([](const RecordedRequest& request, std::size_t) {
        return request.target.ends_with("/a") ? redirect_to(request.header("x-next")) : ScriptedReply::text(200, "proxy");
    });
    // All three addresses use the peer's port, so only the host name can change the route.
    const std::string port = std::to_string(peer.port());
    const std::string remote = "http://models.test:" + port;
    const std::string local = "http://127.0.0.1:" + port;
    const std::string unlisted = "http://0.0.0.0:" + port;
    struct Row {
        const char* name;
        std::string first;
        std::string next;
        std::optional<std::string> no_proxy;
        std::vector<std::string> at_proxy;
        std::vector<std::string> at_peer;
        const char* answer;
    };
    // In the third row the first hop goes to models.test through the proxy, which records the full
    // address and redirects to 0.0.0.0. That host is named in no_proxy, so the second hop goes
    // directly, the peer records "/b" and the answer is "peer". The last row takes the same steps
    // in reverse.
    const Row rows[] = {
        {"local host, then a remote one", local + "/a", remote + "/b", std::nullopt, {remote + "/b"}, {"/a"}, "proxy"},
        {"remote host, then a local one", remote + "/a", local + "/b", std::nullopt, {remote + "/a"}, {"/b"}, "peer"},
        {"no_proxy covers the second host only", remote + "/a", unlisted + "/b", "0.0.0.0", {remote + "/a"}, {"/b"},
         "peer"},
        {"no_proxy covers the first host only", unlisted + "/a", remote + "/b", "0.0.0.0", {remote + "/b"}, {"/a"},
         "proxy"},
    };
    // The servers collect requests over all rows. These two counts mark where the current row
    // begins, so each row compares only its own hops.
    std::size_t seen_by_proxy = 0;
    std::size_t seen_by_peer = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set up anew for each row and before the client is created. At the end of the row the
        // client is destroyed first and the variables are restored after it.
        ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()), row.no_proxy);
        auto http = make_http();
        ASSERT_TRUE(http);
        http::RedirectRequest request{.method = "GET", .url = *Url::parse(row.first)};
        request.headers.set("X-Next", row.next);
        const http::HttpClient& client = http->client_for(request.url);
        Sent sent = send_on(runtime, client, std::move(request));
        ASSERT_FALSE(sent.failure.has_value()) << sent.failure->cause;
        // The body tells who answered the last hop; the recorded targets below cover the hops
        // before it.
        EXPECT_EQ(sent.body, row.answer);

        std::vector<std::string> at_proxy;
        auto proxied = proxy.requests();
        for (std::size_t i = seen_by_proxy; i < proxied.size(); ++i)
            at_proxy.push_back(proxied[i].target);
        seen_by_proxy = proxied.size();
        std::vector<std::string> at_peer;
        auto direct = peer.requests();
        for (std::size_t i = seen_by_peer; i < direct.size(); ++i)
            at_peer.push_back(direct[i].target);
        seen_by_peer = direct.size();
        EXPECT_EQ(at_proxy, row.at_proxy);
        EXPECT_EQ(at_peer, row.at_peer);
    }
}

}  // namespace
}  // namespace kavra::llm
