/*
 * Drives the WebFetch tool against scripted servers on loopback addresses, one treated as public
 * and one left internal. A fetch goes through the executor to web_fetch, which gets its names from
 * a map and its verdicts from a policy with chosen exemptions. Tests then compare the outcome text
 * and metadata with what the servers recorded, since a refusal must also leave no request behind.
 * The substitutes apply once inject() has run; without it the program's own arm answers. The stop
 * test calls web_fetch directly, because it needs a cancellation slot.
 */
#include "agent/tools/web/web_fetch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/executor/tool_call_fixture.hpp"
#include "agent/tools/web/address_policy.hpp"
#include "agent/tools/web/internal_address.hpp"
#include "agent/tools/web/resolver.hpp"
#include "core/timing.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::agent::test {
namespace {

using boost::asio::ip::address;
using kavra::test::ScriptChunk;
using kavra::test::ScriptedHttpServer;
using kavra::test::ScriptedReply;

// Names for the test's loopback servers; every other name is unknown.
struct NamedResolver final : web::Resolver {
    // Keys are compared exactly, so they have to be written in the form in which the tool passes
    // the host. A test may add names before it fetches.
    std::map<std::string, std::vector<address>> names;

    asio::awaitable<Result<std::vector<address>>> resolve(std::string host, std::uint16_t) override
    {
        auto found = names.find(host);
        // This message reaches the user inside the tool's error text, where the unknown-name row
        // of the refusal test expects it.
        if (found == names.end())
            co_return Error(ErrorCode::not_found, "Name or service not known");
        co_return found->second;
    }
};

// The real ranges, except that the "public" server's address counts as public.
struct LoopbackPolicy final : web::AddressPolicy {
    // The list is open to tests: the IPv6 one adds ::1, which the real ranges would refuse.
    std::vector<address> public_addresses = {boost::asio::ip::make_address("127.0.0.2")};

    bool is_internal(const address& candidate) const override
    {
        for (const address& taken : public_addresses)
            if (candidate == taken)
                return false;
        return web::is_internal_address(candidate);
    }
};

// Expected texts put the host straight before this, so it begins with a blank.
const std::string internal_tail =
    " — адрес во внутренней сети; такие страницы агент не открывает (для своих серверов — curl через Bash)";

// The public server answers by path: /r/N redirects N more times, the others are named for
// what they send.
ScriptedReply public_reply(const kavra::test::RecordedRequest& request, const std::string& lan)
{
    const std::string& path = request.target;
    auto redirect = [](std::string location) {
        ScriptedReply reply{.status = 302};
        // An empty location gives a 302 with no Location header at all, which is what /nowhere
        // needs.
        if (!location.empty())
            reply.headers.emplace_back("Location", std::move(location));
        return reply;
    };
    if (path.starts_with("/r/")) {
        // The number starts after the three characters of "/r/". A fetch of /r/2 is sent on to
        // /r/1, then /r/0, and gets the text there, so /r/N costs N + 1 requests when all
        // redirects are followed.
        const int left = std::stoi(path.substr(3));
        return left == 0 ? ScriptedReply::text(200, "конец цепочки") : redirect("/r/" + std::to_string(left - 1));
    }
    if (path == "/file")
        return redirect("file:///etc/passwd");
    if (path == "/lan")
        return redirect(lan + "/secret");
    if (path == "/nowhere")
        return redirect("");
    if (path == "/missing")
        return ScriptedReply::text(404, "нет такой");
    if (path == "/gone")
        return ScriptedReply::text(410, "нет");  // the server's own reason phrase is "Status"
    // The body looks like markup on purpose: it must come back unchanged, which shows that the
    // HTML conversion depends on the content type.
    if (path == "/json")
        return ScriptedReply::json(200, "<x>");
    if (path == "/png")
        return ScriptedReply::text(200, "\x89PNG\r\n", "image/png");
    // One character more than the tool keeps. Each is two bytes in UTF-8, so a cut counted in
    // bytes would give a different text.
    if (path == "/long") {
        std::string body;
        for (int i = 0; i < 60001; ++i)
            body += "я";
        return ScriptedReply::text(200, body);
    }
    // The body is 5 MiB and the reply then hangs, so the tool has to end the exchange itself and
    // cannot rely on the server closing.
    if (path == "/big") {
        ScriptedReply reply = ScriptedReply::text(200, std::string(5u << 20, 'a'));
        reply.after = ScriptedReply::After::hang;
        return reply;
    }
    // Sixty further chunks, spaced 1000 ms apart, stretch the page to about a minute. The gap
    // stays below the test's 1500 ms limit, so a limit that restarted with each chunk would not
    // fire.
    if (path == "/drip") {
        ScriptedReply reply{.status = 200, .headers = {{"Content-Type", "text/plain"}}};
        reply.framing = ScriptedReply::Framing::chunked;
        reply.chunks.push_back({"a"});
        for (int i = 0; i < 60; ++i)
            reply.chunks.push_back({"a", std::chrono::milliseconds(1000)});
        return reply;
    }
    if (path == "/silent")
        return ScriptedReply{.silent = true};
    return ScriptedReply::text(200, "<html><body><p>Привет,&nbsp;мир</p></body></html>", "text/html; charset=utf-8");
}

class WebFetchTool : public ToolCallFixture {
protected:
    // Declaration order matters from here on: lan must have its port before lan_base is built, and
    // lan_base must exist before pub can answer with it. The script is empty because no test
    // expects a request to arrive here.
    ScriptedHttpServer lan{ScriptedHttpServer::Script(), "127.0.0.3"};
    std::string lan_base = "http://lan.test:" + std::to_string(lan.port());
    ScriptedHttpServer pub{[this](const kavra::test::RecordedRequest& request,
                                  std::size_t) { return public_reply(request, lan_base); },
                           "127.0.0.2"};
    std::string pub_base = "http://pub.test:" + std::to_string(pub.port());
    NamedResolver resolver;
    LoopbackPolicy policy;
    // Read when the arm runs, not when it is injected, so a test can shorten it for its own fetch.
    std::chrono::milliseconds limit = Timing::defaults().web_fetch_limit;
    // Empty until inject() is called. Being the last member it is destroyed first, so the
    // replacement arm goes away before the resolver and policy it uses.
    std::unique_ptr<ScopedToolArm> injected;

    void SetUp() override
    {
        ToolCallFixture::SetUp();
        // The names match the servers' addresses, and mixed.test has one public and one internal
        // address, to show that a single internal one is enough for a refusal.
        resolver.names["pub.test"] = {boost::asio::ip::make_address("127.0.0.2")};
        resolver.names["lan.test"] = {boost::asio::ip::make_address("127.0.0.3")};
        resolver.names["mixed.test"] = {boost::asio::ip::make_address("127.0.0.2"),
                                        boost::asio::ip::make_address("127.0.0.3")};
    }

    // The executor's WebFetch arm with the test's names and policy.
    void inject()
    {
        injected = std::make_unique<ScopedToolArm>(
            arm_web_fetch, [this](const ToolCallContext&, const ToolCall& call) -> asio::awaitable<ToolOutcome> {
                // The context is a local of this coroutine, so it stays alive in the coroutine's
                // frame until the awaited fetch has finished.
                const web::WebFetchContext context{resolver, policy, limit};
                auto fetching = web::web_fetch(context, call.input);
                co_return co_await std::move(fetching);
            });
    }

    ToolOutcome fetch(Json input)
    {
        return execute_directly("WebFetch", std::move(input));
    }
    ToolOutcome fetch_url(const std::string& url) { return fetch(Json{{"url", url}}); }
};

TEST_F(WebFetchTool, RefusesBeforeAnyRequest)
{
    inject();
    struct Row {
        const char* name;
        Json input;
        std::string expected;
    };
    // The first four rows fail on the input alone, the others after the look-up. A blank url is
    // treated like a missing one. The internal and mixed rows carry ports of running servers, so a
    // missed check would show up as a recorded request.
    const Row rows[] = {
        {"ftp", Json{{"url", "ftp://pub.test/"}}, "нужна ссылка http(s)://…"},
        {"no scheme", Json{{"url", "pub.test/x"}}, "нужна ссылка http(s)://…"},
        {"blank", Json{{"url", "  "}}, "не задано поле «url»"},
        {"missing", Json::object(), "не задано поле «url»"},
        {"internal name", Json{{"url", lan_base + "/"}}, "lan.test" + internal_tail},
        {"public and internal", Json{{"url", "http://mixed.test:" + std::to_string(pub.port()) + "/"}},
         "mixed.test указывает и на внутреннюю сеть — не открываю"},
        {"unknown name", Json{{"url", "http://nosuch.test/"}},
         "сервер nosuch.test не найден: Name or service not known"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ToolOutcome outcome = fetch(row.input);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.expected);
    }
    // The error text alone would not prove that the check came before the connection; the empty
    // request logs do.
    EXPECT_TRUE(pub.requests().empty());
    EXPECT_TRUE(lan.requests().empty());
}

TEST_F(WebFetchTool, RealChecksRefuseEverySpellingOfLoopback)
{
    // The program's own arm: the system's look-up (localhost comes from the hosts file) and the
    // real ranges.
    ScriptedHttpServer local;
    const std::string port = std::to_string(local.port());
    struct Row {
        std::string url;
        std::string host;
    };
    const Row rows[] = {
        {"http://127.0.0.1:" + port + "/", "127.0.0.1"},
        {"http://2130706433:" + port + "/", "127.0.0.1"},
        {"http://0x7f.1:" + port + "/", "127.0.0.1"},
        {"http://[::ffff:7f00:1]:" + port + "/", "[::ffff:7f00:1]"},
        {"http://[64:ff9b::7f00:1]/", "[64:ff9b::7f00:1]"},
        {"http://[::1]:" + port + "/", "[::1]"},
        {"http://LocalHost:" + port + "/", "localhost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        ToolOutcome outcome = fetch_url(row.url);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.host + internal_tail);
    }
    // The server listens while the rows run, so an empty log means that the spellings were refused
    // without a request being sent.
    EXPECT_TRUE(local.requests().empty());
}

TEST_F(WebFetchTool, FollowsFiveRedirectsAndRefusesTheSixth)
{
    inject();
    ToolOutcome five = fetch_url(pub_base + "/r/5");
    EXPECT_FALSE(five.is_error) << five.text;
    EXPECT_EQ(five.text, pub_base + "/r/0\n\nконец цепочки");
    EXPECT_EQ(five.meta["url"], pub_base + "/r/0");
    // The requests are /r/5 down to /r/0: five redirects and the page itself. The text and the
    // metadata name the final address, not the one asked for.
    ASSERT_EQ(pub.requests().size(), 6u);

    ToolOutcome six = fetch_url(pub_base + "/r/6");
    EXPECT_TRUE(six.is_error);
    EXPECT_EQ(six.text, "слишком много перенаправлений");
    // Six more: /r/6 down to /r/1. The answer of /r/1 is the sixth redirect, and it is refused
    // before /r/0 is asked for.
    EXPECT_EQ(pub.requests().size(), 12u);
}

TEST_F(WebFetchTool, ChecksEveryRedirect)
{
    inject();
    struct Row {
        const char* path;
        std::string expected;
    };
    const Row rows[] = {
        {"/file", "перенаправление не на http(s)"},
        {"/lan", "lan.test" + internal_tail},
        {"/nowhere", "перенаправление без адреса (302 Found)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ToolOutcome outcome = fetch_url(pub_base + row.path);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_EQ(outcome.text, row.expected);
    }
    // One request per row, for the first address. The targets were judged before any connection,
    // so lan saw nothing.
    EXPECT_EQ(pub.requests().size(), 3u);
    EXPECT_TRUE(lan.requests().empty());
}

TEST_F(WebFetchTool, AnswersByStatusAndContentType)
{
    inject();
    ToolOutcome missing = fetch_url(pub_base + "/missing");
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "сервер ответил 404 Not Found");
    EXPECT_EQ(missing.meta, (Json{{"status", 404}, {"url", pub_base + "/missing"}}));
    // The phrase comes from the status code: the server sends "Status" as its reason, yet the text
    // says "Gone".
    EXPECT_EQ(fetch_url(pub_base + "/gone").text, "сервер ответил 410 Gone");

    ToolOutcome json = fetch_url(pub_base + "/json");
    EXPECT_FALSE(json.is_error);
    EXPECT_EQ(json.text, pub_base + "/json\n\n<x>");

    ToolOutcome png = fetch_url(pub_base + "/png");
    EXPECT_TRUE(png.is_error);
    EXPECT_EQ(png.text, "это не текст (image/png) — скачайте файл командой и прочитайте его");

    ToolOutcome html = fetch_url(pub_base + "/");
    EXPECT_FALSE(html.is_error);
    EXPECT_EQ(html.text, pub_base + "/\n\nПривет, мир");
    // The count is in characters of the converted text: "Привет," is 7, the blank made from the
    // entity 1, and "мир" 3, which gives 11.
    EXPECT_EQ(html.meta, (Json{{"chars", 11}, {"status", 200}, {"url", pub_base + "/"}}));
}

TEST_F(WebFetchTool, SendsItsOwnHeadersDirectly)
{
    inject();
    // Nothing accepts connections on this port, so a client that obeyed either proxy variable
    // would fail and the fetch would be an error.
    kavra::test::RefusingPort refusing;
    // A proxy from the environment would take the request away from the checked address.
    kavra::test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(refusing.port()));
    kavra::test::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:" + std::to_string(refusing.port()));
    ToolOutcome outcome = fetch_url(pub_base + "/json");
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    auto requests = pub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; Kavra-Agent)");
    // Without this header the client does not invite a compressed body.
    EXPECT_EQ(requests[0].headers.count("accept-encoding"), 0u);
    // The connection goes to the checked address, but the server must still see the name with its
    // port, or hosts that share an address could not be told apart.
    EXPECT_EQ(requests[0].header("host"), "pub.test:" + std::to_string(pub.port()));
}

TEST_F(WebFetchTool, PinsAnIpv6Address)
{
    ScriptedHttpServer six(ScriptedHttpServer::Script(), "::1");
    six.push(ScriptedReply::text(200, "шесть"));
    // Both changes are needed: the name leads to ::1, and the policy must then let ::1 through,
    // since the real ranges count it as internal.
    resolver.names["six.test"] = {boost::asio::ip::make_address("::1")};
    policy.public_addresses.push_back(boost::asio::ip::make_address("::1"));
    inject();
    const std::string url = "http://six.test:" + std::to_string(six.port()) + "/";
    ToolOutcome outcome = fetch_url(url);
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_EQ(outcome.text, url + "\n\nшесть");
}

TEST_F(WebFetchTool, CutsLongTextByCharacters)
{
    inject();
    ToolOutcome outcome = fetch_url(pub_base + "/long");
    EXPECT_FALSE(outcome.is_error);
    std::string kept;
    for (int i = 0; i < 60000; ++i)
        kept += "я";
    EXPECT_EQ(outcome.text, pub_base + "/long\n\n" + kept + "\n… [страница обрезана]");
    // The count is that of the whole text before the cut, one more than the characters kept.
    EXPECT_EQ(outcome.meta["chars"], 60001);
}

TEST_F(WebFetchTool, DropsTheConnectionPastTwoMebibytes)
{
    inject();
    ToolOutcome outcome = fetch_url(pub_base + "/big");
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    const auto chars = outcome.meta["chars"].get<std::size_t>();
    // The body is plain ASCII, so characters equal bytes. The count may pass the limit by the last
    // piece read, and the upper bound allows 512 KiB for that, far below the 5 MiB offered.
    EXPECT_GT(chars, web::web_fetch_body_limit_bytes);
    EXPECT_LT(chars, web::web_fetch_body_limit_bytes + (512u << 10));
    EXPECT_TRUE(outcome.text.ends_with("\n… [страница обрезана]"));
    // The server is still holding the connection open, so this succeeds when the client side
    // closes it.
    EXPECT_TRUE(pub.wait_client_close());
}

TEST_F(WebFetchTool, DrippingPageEndsAtTheLimit)
{
    // Longer than the gap between chunks and much shorter than the whole page, so the error can
    // come just from a limit on the total time.
    limit = std::chrono::milliseconds(1500);
    inject();
    ToolOutcome outcome = fetch_url(pub_base + "/drip");
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "страница оборвалась: нет ответа за 1500 мс");
    EXPECT_TRUE(pub.wait_client_close());
}

TEST_F(WebFetchTool, StopDropsTheRequest)
{
    // The context, the input and the signal are locals declared before the spawn, so they outlive
    // the coroutine, which finishes inside io.run() below.
    const web::WebFetchContext context{resolver, policy, limit};
    const Json input{{"url", pub_base + "/silent"}};
    asio::cancellation_signal stop;
    std::optional<ToolOutcome> out;
    asio::co_spawn(io, web::web_fetch(context, input),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, ToolOutcome outcome) {
                       EXPECT_FALSE(e);
                       out = std::move(outcome);
                   }));
    // A context that ran out of work earlier stays stopped, and run calls would return at once
    // without this.
    io.restart();
    // Stopping before the request has arrived would test something else, so the loop waits for it,
    // in steps of 10 ms and for about 30 seconds at most.
    for (int i = 0; i < 3000 && pub.requests().empty(); ++i)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pub.requests().size(), 1u);
    stop.emit(asio::cancellation_type::terminal);
    // Runs until no work is left, so the completion handler has stored the outcome before it is
    // read. A stop has to end as a normal error outcome, not as an exception.
    io.run();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_error);
    EXPECT_EQ(out->text, "загрузка страницы прервана: работа агента остановлена");
    EXPECT_TRUE(pub.wait_client_close());
}

}  // namespace
}  // namespace kavra::agent::test
