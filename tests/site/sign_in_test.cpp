#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "site/fake_site.hpp"
#include "site/session.hpp"
#include "support/fake_desktop.hpp"
#include "support/oversize_reply.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

using test::FakeDesktop;

const std::string ok_anya = R"({"ok":true,"value":{"name":"Аня"}})";
const std::string cancelled = R"({"ok":false,"error":"cancelled"})";

class SignInTest : public ::testing::Test {
protected:
    FakeDesktop::Options options(std::chrono::milliseconds wait = std::chrono::milliseconds(20000))
    {
        auto chosen = FakeDesktop::without_reveal();
        chosen.site = site_.address();
        chosen.timing.sign_in_wait = wait;
        chosen.timing.sign_in_callback_read = std::chrono::milliseconds(300);
        chosen.timing.sign_in_callback_budget = std::chrono::milliseconds(800);
        return chosen;
    }

    static std::string login(FakeDesktop& desk, const std::string& id)
    {
        auto answer = desk.invoke("auth_login", {{"reply", FakeDesktop::channel(id)}});
        EXPECT_TRUE(answer.result.has_value()) << answer.error.value_or("");
        return id;
    }
    static std::string reply_of(FakeDesktop& desk, const std::string& id)
    {
        if (!desk.wait_channel(id))
            return "no reply";
        return desk.channel_texts(id).front();
    }
    // The loopback port and state of the running attempt, from the start request.
    std::pair<std::uint16_t, std::string> attempt()
    {
        auto starts = site_.requests_for("/api/app/auth/start");
        if (starts.empty())
            return {};
        Json body = Json::parse(starts.back().body);
        auto redirect = Url::parse(body["redirect"].get<std::string>());
        return {*redirect->port(), body["state"].get<std::string>()};
    }
    bool wait_for_address(FakeDesktop& desk, std::size_t count = 1)
    {
        return desk.pump_until([&] { return desk.payloads("auth:waiting").size() >= count; });
    }

    test::FakeSite site_;
};

TEST_F(SignInTest, AFullSignInOpensTheBrowserAndSignsIn)
{
    FakeDesktop desk(options());
    desk.opener->on_open = [](const std::string& url) { test::follow_like_a_browser(url); };
    login(desk, "a");
    EXPECT_EQ(reply_of(desk, "a"), ok_anya);

    auto waiting = desk.payloads("auth:waiting");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(desk.opener->uris(), std::vector<std::string>{waiting.front()["url"].get<std::string>()});
    auto changes = desk.payloads("auth:changed");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.front()["signedIn"], true);
    EXPECT_EQ(changes.front()["user"]["name"], "Аня");
    EXPECT_EQ(desk.app().state<Session>().token(), site_.token);
    EXPECT_TRUE(desk.pump_until([&] {
        auto main = desk.windows->fake("main");
        return main && main->shown;
    }));

    Json start = Json::parse(site_.requests_for("/api/app/auth/start").front().body);
    EXPECT_EQ(start["platform"], "linux");
    EXPECT_EQ(start["version"], "0.1.39");
    EXPECT_EQ(start["state"].get<std::string>().size(), 22u);
    EXPECT_EQ(start["challenge"].get<std::string>().size(), 43u);
    EXPECT_TRUE(start["redirect"].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(start["redirect"].get<std::string>().ends_with("/callback"));
    std::vector<std::string> keys;
    auto ordered = parse_ordered_json(site_.requests_for("/api/app/auth/start").front().body);
    ASSERT_TRUE(ordered.has_value());
    for (auto& [key, value] : ordered->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "redirect", "state", "device", "platform", "version"}));
    Json exchange = Json::parse(site_.requests_for("/api/app/auth/token").front().body);
    EXPECT_EQ(exchange["verifier"].get<std::string>().size(), 43u);
    EXPECT_EQ(exchange["code"], site_.code);
    EXPECT_EQ(site_.requests_for("/api/app/auth/token").front().header("cookie"), "");
}

TEST_F(SignInTest, ASecondLoginJoinsAndCancelEndsBoth)
{
    FakeDesktop desk(options());
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    login(desk, "b");
    ASSERT_TRUE(wait_for_address(desk, 2));
    auto waiting = desk.payloads("auth:waiting");
    EXPECT_EQ(waiting[0], waiting[1]);
    EXPECT_TRUE(desk.pump_until([&] { return desk.opener->uris().size() == 2; }));
    EXPECT_EQ(desk.opener->uris()[0], desk.opener->uris()[1]);

    auto cancel = desk.invoke("auth_cancel");
    ASSERT_TRUE(cancel.result.has_value());
    EXPECT_TRUE(cancel.result->is_null());
    EXPECT_EQ(reply_of(desk, "a"), cancelled);
    EXPECT_EQ(reply_of(desk, "b"), cancelled);
    EXPECT_EQ(desk.app().state<Session>().token(), std::nullopt);
}

TEST_F(SignInTest, AJoinedLoginGetsTheSameSuccess)
{
    FakeDesktop desk(options());
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    login(desk, "b");
    ASSERT_TRUE(wait_for_address(desk, 2));
    test::follow_like_a_browser(desk.payloads("auth:waiting").front()["url"].get<std::string>());
    EXPECT_EQ(reply_of(desk, "a"), ok_anya);
    EXPECT_EQ(reply_of(desk, "b"), ok_anya);
    EXPECT_EQ(site_.requests_for("/api/app/auth/start").size(), 1u);
}

TEST_F(SignInTest, CancelWithoutASignInChangesNothing)
{
    FakeDesktop desk(options());
    auto cancel = desk.invoke("auth_cancel");
    ASSERT_TRUE(cancel.result.has_value());
    EXPECT_TRUE(cancel.result->is_null());
    EXPECT_TRUE(desk.events().empty());
}

TEST_F(SignInTest, ACancelDuringTheStartRequestEndsTheWait)
{
    FakeDesktop desk(options());
    test::HeldBody held;
    test::ScriptedReply start{.status = 200, .framing = test::ScriptedReply::Framing::chunked, .held = held};
    site_.answer("/api/app/auth/start", start);
    login(desk, "a");
    ASSERT_TRUE(site_.server.wait_requests(1));
    desk.invoke("auth_cancel");
    held.write(R"({"url":"https://kavra.test/signin"})");
    held.release();
    EXPECT_EQ(reply_of(desk, "a"), cancelled);
}

TEST_F(SignInTest, ACancelDuringTheExchangeLetsItComplete)
{
    FakeDesktop desk(options());
    test::HeldBody held;
    test::ScriptedReply token{.status = 200, .framing = test::ScriptedReply::Framing::chunked, .held = held};
    site_.answer("/api/app/auth/token", token);
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    std::thread browser(test::follow_like_a_browser, desk.payloads("auth:waiting").front()["url"].get<std::string>());
    browser.join();
    ASSERT_TRUE(desk.pump_until([&] { return site_.requests_for("/api/app/auth/token").size() == 1; }));
    desk.invoke("auth_cancel");
    held.write(R"({"token":")" + std::string(24, 'z') + R"(","user":{"name":"Аня"}})");
    held.release();
    EXPECT_EQ(reply_of(desk, "a"), ok_anya);
    EXPECT_EQ(desk.app().state<Session>().token(), std::string(24, 'z'));
}

TEST_F(SignInTest, StartAnswersThatEndTheSignIn)
{
    struct Row {
        const char* name;
        test::ScriptedReply start;
        const char* reply;
    } rows[] = {
        {"404", test::ScriptedReply::json(404, "{}"),
         R"({"ok":false,"error":"Сайт пока не поддерживает вход из приложения — попробуйте позже"})"},
        {"500", test::ScriptedReply::json(500, R"({"error":"сбой"})"), R"({"ok":false,"error":"сбой"})"},
        {"no url", test::ScriptedReply::json(200, R"({"link":"x"})"),
         R"({"ok":false,"error":"сайт не прислал ссылку входа"})"},
        {"file url", test::ScriptedReply::json(200, R"({"url":"file:///etc/passwd"})"),
         R"({"ok":false,"error":"сайт прислал недопустимую ссылку входа"})"},
        {"custom scheme", test::ScriptedReply::json(200, R"({"url":"kavra://open"})"),
         R"({"ok":false,"error":"сайт прислал недопустимую ссылку входа"})"},
        {"plain http elsewhere", test::ScriptedReply::json(200, R"({"url":"http://evil.test/"})"),
         R"({"ok":false,"error":"сайт прислал недопустимую ссылку входа"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        site_.answer("/api/app/auth/start", row.start);
        FakeDesktop desk(options());
        login(desk, "a");
        EXPECT_EQ(reply_of(desk, "a"), row.reply);
        // Work posted before the reply runs in these rounds.
        int rounds = 0;
        desk.pump_until([&] { return ++rounds > 3; });
        EXPECT_TRUE(desk.opener->uris().empty());
        EXPECT_TRUE(desk.payloads("auth:waiting").empty());
    }
}

TEST_F(SignInTest, TokenAnswerWithoutATokenFails)
{
    site_.answer("/api/app/auth/token", test::ScriptedReply::json(200, R"({"user":{"name":"Аня"}})"));
    FakeDesktop desk(options());
    desk.opener->on_open = [](const std::string& url) { test::follow_like_a_browser(url); };
    login(desk, "a");
    EXPECT_EQ(reply_of(desk, "a"), R"({"ok":false,"error":"сайт не прислал сессию"})");
    EXPECT_EQ(desk.app().state<Session>().token(), std::nullopt);
}

TEST_F(SignInTest, ATokenAnswerPastTheCapSignsNobodyIn)
{
    test::TempDir dir;
    site_.answer("/api/app/auth/token",
                 test::padded_json_reply(dir / "token.json", R"("token":")" + std::string(24, 'z') + R"(","user":{"name":"Аня"})",
                                         site_answer_cap_bytes + 1));
    FakeDesktop desk(options());
    desk.opener->on_open = [](const std::string& url) { test::follow_like_a_browser(url); };
    login(desk, "a");
    EXPECT_EQ(reply_of(desk, "a"), R"({"ok":false,"error":"ответ сайта больше 32 МБ"})");
    EXPECT_EQ(desk.app().state<Session>().token(), std::nullopt);
    EXPECT_TRUE(desk.payloads("auth:changed").empty());
}

TEST_F(SignInTest, TheDeadlineIsNotRenewedByAWrongCallback)
{
    FakeDesktop desk(options(std::chrono::milliseconds(1500)));
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();
    std::string wrong = test::raw_http(port, "GET /callback?state=other&code=C HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(wrong.starts_with("HTTP/1.1 400 Bad Request\r\n")) << wrong;
    EXPECT_EQ(reply_of(desk, "a"), R"({"ok":false,"error":"Время ожидания входа истекло — нажмите «Войти» ещё раз"})");
    EXPECT_TRUE(site_.requests_for("/api/app/auth/token").empty());
}

TEST_F(SignInTest, ACallbackWithAnErrorIsRefused)
{
    FakeDesktop desk(options());
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();
    std::string page = test::raw_http(port, "GET /callback?state=" + state + "&error=access_denied HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_NE(page.find("<h1>Вход отклонён</h1>"), std::string::npos);
    EXPECT_EQ(reply_of(desk, "a"), R"({"ok":false,"error":"Вход отклонён в браузере"})");
}

TEST_F(SignInTest, TheListenerSurvivesBadConnections)
{
    FakeDesktop desk(options());
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();
    const std::string not_found = "HTTP/1.1 404 Not Found\r\n";

    // Silence: answered after one read limit.
    EXPECT_TRUE(test::raw_http(port, "").starts_with(not_found));
    // A header block without end: judged once 16,384 bytes are in.
    std::string endless = "GET /callback?state=" + state + "&code=C HTTP/1.1\r\nX: " + std::string(20000, 'a');
    std::string judged = test::raw_http(port, endless);
    EXPECT_TRUE(judged.starts_with("HTTP/1.1 200 OK") || judged.empty() || judged.starts_with(not_found))
        << judged.substr(0, 40);
    EXPECT_EQ(reply_of(desk, "a").find("\"ok\":true"), 1u);
}

TEST_F(SignInTest, ATricklingClientIsAnsweredAtTheBudget)
{
    FakeDesktop desk(options());
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    std::string answer;
    // One byte every 0.9 read limits: never silent long enough for the read limit alone. The
    // pause between bytes is the wait for the answer itself.
    for (int i = 0; i < 100; ++i) {
        boost::system::error_code error;
        asio::write(socket, asio::buffer("G", 1), error);
        if (error)
            break;
        pollfd watched{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
        if (::poll(&watched, 1, 270) > 0) {
            char buffer[256];
            std::size_t count = socket.read_some(asio::buffer(buffer), error);
            answer.append(buffer, count);
            break;
        }
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;

    // A reset mid-request costs nothing: the right callback still completes.
    {
        asio::ip::tcp::socket reset(io);
        reset.connect({asio::ip::address_v4::loopback(), port});
        asio::write(reset, asio::buffer(std::string("GET /callback?sta")));
        reset.set_option(asio::socket_base::linger(true, 0));
        reset.close();
    }
    std::string page = test::raw_http(port, "GET /callback?state=" + state + "&code=a%2Bb HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_EQ(reply_of(desk, "a").find("\"ok\":true"), 1u);
    Json exchange = Json::parse(site_.requests_for("/api/app/auth/token").front().body);
    EXPECT_EQ(exchange["code"], "a+b");
}

TEST_F(SignInTest, AnIdleConnectionDoesNotHoldUpTheCallback)
{
    // Each connection may stay a minute, longer than the test waits for the callback's page: only
    // connections served side by side let the callback through while the idle one is open.
    auto chosen = options();
    chosen.timing.sign_in_callback_read = std::chrono::milliseconds(60000);
    chosen.timing.sign_in_callback_budget = std::chrono::milliseconds(60000);
    FakeDesktop desk(chosen);
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::address_v4::loopback(), port});

    auto callback = std::async(std::launch::async, [port = port, state = state, code = site_.code] {
        return test::raw_http(port, "GET /callback?state=" + state + "&code=" + code + " HTTP/1.1\r\n\r\n");
    });
    const bool answered = callback.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the callback waited behind the idle connection";
    if (!answered)
        idle.close();  // lets a listener that serves one connection at a time go on
    std::string page = callback.get();
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_EQ(reply_of(desk, "a"), ok_anya);
    EXPECT_EQ(desk.app().state<Session>().token(), site_.token);
    if (!answered)
        return;

    // The ended sign-in lets go of the idle connection too, rather than keeping it to its limit.
    pollfd watched{.fd = idle.native_handle(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&watched, 1, 30000), 1);
    boost::system::error_code error;
    char buffer[4096];
    while (!error)
        (void)idle.read_some(asio::buffer(buffer), error);
    EXPECT_EQ(error, asio::error::eof) << error.message();
}

}  // namespace
}  // namespace kavra::site
