/*
 * Runs the browser sign-in against a fake site and a fake desktop, with real loopback sockets in
 * between. auth_login sends a start request naming a loopback redirect; the address in the site's
 * answer goes to the windows as auth:waiting and to the opener. A callback with the right state
 * and a code leads to the token exchange, which sets the session and answers the waiting channels.
 * Tests play the browser through follow_like_a_browser or with raw requests to the port. The last
 * test drives serve_callback_listener alone, making its accepts fail on demand.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <atomic>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "site/callback_listener.hpp"
#include "site/fake_site.hpp"
#include "site/session.hpp"
#include "support/fake_desktop.hpp"
#include "support/oversize_reply.hpp"
#include "support/temp_dir.hpp"

namespace kavra::site {
namespace {

using test::FakeDesktop;

// Lowers this process's soft limit of open descriptors for one test and puts it back after.
class LoweredOpenFileLimit {
public:
    explicit LoweredOpenFileLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // The hard limit is kept as it was, which is what lets an unprivileged process raise the
        // soft one again in the destructor.
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

std::size_t open_descriptors()
{
    // The handle that lists the directory is an entry too, so the count is one above what is open
    // otherwise.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A plain loopback connection to `port`, made with system calls only; -1 when it fails.
int connect_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address are stored in network byte order, whatever the order of the machine.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the descriptor here, so the caller owns one exactly when the result
    // is not negative.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` on a connected socket and reads the answer until the peer closes (each wait
// bounded by 30 seconds).
std::string exchange_on(int fd, const std::string& request)
{
    // The requests are short enough for one write; a partial write counts as a failure and gives
    // an empty answer.
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return {};
    std::string answer;
    // A quiet 30 seconds, the peer's close (read gives 0) and a failed read all end the loop, and
    // what has arrived by then is returned. The descriptor stays with the caller.
    for (;;) {
        pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&watched, 1, 30000) != 1)
            break;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// Replies are compared as whole texts, so member order and additional members matter too.
const std::string ok_anya = R"({"ok":true,"value":{"name":"Аня"}})";
const std::string cancelled = R"({"ok":false,"error":"cancelled"})";

class SignInTest : public ::testing::Test {
protected:
    FakeDesktop::Options options(std::chrono::milliseconds wait = std::chrono::milliseconds(20000))
    {
        auto chosen = FakeDesktop::without_reveal();
        chosen.site = site_.address();
        chosen.timing.sign_in_wait = wait;
        // A connection may stay silent for 300 ms and last 800 ms in all, far below the 20 seconds
        // of the sign-in, so a slow client is dealt with while the attempt is still waiting.
        chosen.timing.sign_in_callback_read = std::chrono::milliseconds(300);
        chosen.timing.sign_in_callback_budget = std::chrono::milliseconds(800);
        return chosen;
    }

    // Only starts the sign-in. The outcome comes later on channel `id`, where reply_of waits for
    // it, so a test can act in between.
    static std::string login(FakeDesktop& desk, const std::string& id)
    {
        auto answer = desk.invoke("auth_login", {{"reply", FakeDesktop::channel(id)}});
        EXPECT_TRUE(answer.result.has_value()) << answer.error.value_or("");
        return id;
    }
    static std::string reply_of(FakeDesktop& desk, const std::string& id)
    {
        // A missing reply becomes a text of its own, so the comparison fails readably instead of
        // front() being called on an empty list.
        if (!desk.wait_channel(id))
            return "no reply";
        return desk.channel_texts(id).front();
    }
    // The loopback port and state of the running attempt, from the start request.
    std::pair<std::uint16_t, std::string> attempt()
    {
        // Without a start request this gives port 0 and an empty state, so callers first wait for
        // auth:waiting, which follows the site's answer to that request.
        auto starts = site_.requests_for("/api/app/auth/start");
        if (starts.empty())
            return {};
        Json body = Json::parse(starts.back().body);
        auto redirect = Url::parse(body["redirect"].get<std::string>());
        return {*redirect->port(), body["state"].get<std::string>()};
    }
    // `count` is the total of auth:waiting events since the desktop started, not the number of new
    // ones, so a test waits for its second login with 2.
    bool wait_for_address(FakeDesktop& desk, std::size_t count = 1)
    {
        return desk.pump_until([&] { return desk.payloads("auth:waiting").size() >= count; });
    }

    // A fixture member outlives the FakeDesktop in a test's body, so the site is still there while
    // the desktop shuts down.
    test::FakeSite site_;
};

TEST_F(SignInTest, AFullSignInOpensTheBrowserAndSignsIn)
{
    FakeDesktop desk(options());
    // Set before the login, because the opener may be called as soon as the site has answered.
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
    // The window may come up after the reply, so the desktop is pumped until it shows instead of
    // being checked once.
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
    // Parsed by the variant that keeps member order. The exact list also shows what is not sent:
    // the verifier is absent here and appears in the exchange below.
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
    // The second login joins the running attempt: the same address is announced and opened again,
    // which brings both counts to 2.
    login(desk, "b");
    ASSERT_TRUE(wait_for_address(desk, 2));
    auto waiting = desk.payloads("auth:waiting");
    EXPECT_EQ(waiting[0], waiting[1]);
    EXPECT_TRUE(desk.pump_until([&] { return desk.opener->uris().size() == 2; }));
    EXPECT_EQ(desk.opener->uris()[0], desk.opener->uris()[1]);

    // The cancel itself answers null; the outcome goes to the two waiting logins through their
    // channels.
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
    // One start request for two logins: the second made no attempt of its own.
    EXPECT_EQ(site_.requests_for("/api/app/auth/start").size(), 1u);
}

TEST_F(SignInTest, CancelWithoutASignInChangesNothing)
{
    FakeDesktop desk(options());
    auto cancel = desk.invoke("auth_cancel");
    ASSERT_TRUE(cancel.result.has_value());
    EXPECT_TRUE(cancel.result->is_null());
    // The null above is also what a cancel of a running sign-in answers, so the lack of events is
    // what shows that nothing happened.
    EXPECT_TRUE(desk.events().empty());
}

TEST_F(SignInTest, ACancelDuringTheStartRequestEndsTheWait)
{
    FakeDesktop desk(options());
    test::HeldBody held;
    // The body is held back, so the start request is still in flight when the cancel comes.
    test::ScriptedReply start{.status = 200, .framing = test::ScriptedReply::Framing::chunked, .held = held};
    site_.answer("/api/app/auth/start", start);
    login(desk, "a");
    ASSERT_TRUE(site_.server.wait_requests(1));
    desk.invoke("auth_cancel");
    // The late answer carries a well-formed address, and the reply must be the cancellation all
    // the same.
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
    // The cancel has to land while the exchange is in flight. By then the callback has delivered
    // the code, and the sign-in runs to its end instead of being dropped.
    ASSERT_TRUE(desk.pump_until([&] { return site_.requests_for("/api/app/auth/token").size() == 1; }));
    desk.invoke("auth_cancel");
    held.write(R"({"token":")" + std::string(24, 'z') + R"(","user":{"name":"Аня"}})");
    held.release();
    EXPECT_EQ(reply_of(desk, "a"), ok_anya);
    EXPECT_EQ(desk.app().state<Session>().token(), std::string(24, 'z'));
}

TEST_F(SignInTest, StartAnswersThatEndTheSignIn)
{
    // The first two rows fail by status: 404 has a text of its own, while 500 passes on the site's
    // `error`. The rest answer 200 with an address that is missing or not accepted, so nothing may
    // be opened or announced for them.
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
        // The counter turns the condition true on its fourth call, so the absence of an opened
        // address is checked after some rounds of work and not straight after the reply.
        desk.pump_until([&] { return ++rounds > 3; });
        EXPECT_TRUE(desk.opener->uris().empty());
        EXPECT_TRUE(desk.payloads("auth:waiting").empty());
    }
}

TEST_F(SignInTest, TokenAnswerWithoutATokenFails)
{
    // Status 200 with a user is not enough: without a token the sign-in fails and the session
    // stays empty.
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
    // The body holds a usable token and user and is one byte longer than the cap, so its size
    // alone must make the sign-in fail.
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
    // The wait of 1.5 seconds leaves time for the wrong callback to come first and is still short
    // enough to sit out.
    FakeDesktop desk(options(std::chrono::milliseconds(1500)));
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();
    // A foreign state gets a 400 and does not end the attempt: the reply is the expiry text, and
    // the code C never reaches the site.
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
    // The state is right, so this does end the attempt. The page is a 200 even for a refusal, and
    // the reply is a fixed text without the browser's error value.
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
    // The request line is complete and has the right state, so it counts although the blank line
    // never comes. What the client sees varies, since closing a socket with unread bytes can reset
    // the connection and lose the page; the reply on the channel is what settles the test.
    std::string judged = test::raw_http(port, endless);
    EXPECT_TRUE(judged.starts_with("HTTP/1.1 200 OK") || judged.empty() || judged.starts_with(not_found))
        << judged.substr(0, 40);
    // Position 1 is right after the opening brace, so "ok" has to be the first member.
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
        // A pause of 270 ms stays below the read limit of 300, so that limit never ends the
        // connection. Bytes go out at about 0, 270 and 540 ms, and the budget of 800 ms runs out
        // during the third pause.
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
        // With a linger time of zero, close sends a reset instead of the usual orderly end.
        reset.set_option(asio::socket_base::linger(true, 0));
        reset.close();
    }
    // The code travels percent-encoded and must reach the exchange decoded: a%2Bb becomes a+b.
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

    // The request runs on a thread of its own so that the wait for it can be bounded and the idle
    // socket closed if it is late.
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
    // Without an answer in time the idle socket was closed above, and there is nothing left to
    // watch on it.
    if (!answered)
        return;

    // The ended sign-in lets go of the idle connection too, rather than keeping it to its limit.
    pollfd watched{.fd = idle.native_handle(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&watched, 1, 30000), 1);
    boost::system::error_code error;
    char buffer[4096];
    // Reads away whatever still comes until an error ends the loop. It must be the end of file: a
    // reset would show as a different error.
    while (!error)
        (void)idle.read_some(asio::buffer(buffer), error);
    EXPECT_EQ(error, asio::error::eof) << error.message();
}


// A desktop session's soft limit of 1,024 descriptors and a flood of idle loopback connections:
// the listener keeps only so many waiting connections, dropping the oldest, so the browser's
// callback is still accepted and answered.
TEST_F(SignInTest, IdleConnectionsPastTheCapDoNotHoldUpTheCallback)
{
    auto chosen = options();
    chosen.timing.sign_in_callback_read = std::chrono::milliseconds(60000);
    chosen.timing.sign_in_callback_budget = std::chrono::milliseconds(60000);
    FakeDesktop desk(chosen);
    login(desk, "a");
    ASSERT_TRUE(wait_for_address(desk));
    auto [port, state] = attempt();

    // Room for the cap of waiting connections and the callback, not for the flood.
    LoweredOpenFileLimit limit(open_descriptors() + 120);
    // The margin is added to what is open at this moment, with desktop, site and listener already
    // up, so it does not depend on how many descriptors those take. The 600 connections of the
    // flood are five times the margin of 120.
    ASSERT_TRUE(limit.ok());
    // The flood comes from a child with a descriptor table and limit of its own.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    // After a fork in a threaded process just the calling thread exists in the child, and a lock
    // held by another thread stays locked there. The child therefore keeps to system calls and
    // does not allocate, assert or return into the test.
    if (flooder == 0) {
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        // The child inherits the lowered soft limit and could not open 600 sockets under it, so it
        // goes up to the hard limit.
        own.rlim_cur = own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &own);
        // The sockets are left open on purpose: as long as the child lives, they stay idle
        // connections to the listener.
        int opened = 0;
        for (int i = 0; i < 600; ++i)
            opened += connect_loopback(port) >= 0;
        const char done = opened >= 500 ? 'y' : 'n';
        (void)!::write(ready[1], &done, 1);
        // Returning or exiting would close the flood, so the child sleeps until the parent kills
        // it.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    pollfd watched{.fd = ready[0], .events = POLLIN, .revents = 0};
    // With the parent's write end closed, a child that dies early ends the pipe: poll wakes, read
    // gives 0, and the flood counts as failed without waiting out the minute.
    const bool flooded = ::poll(&watched, 1, 60000) == 1 && ::read(ready[0], &done, 1) == 1 && done == 'y';
    ::close(ready[0]);

    std::string page;
    if (flooded) {
        auto callback = std::async(std::launch::async, [port = port, state = state, code = site_.code] {
            // This end of the connection counts against the lowered limit too, as test and
            // listener share one process.
            const int fd = connect_loopback(port);
            std::string answer = fd < 0 ? std::string() : exchange_on(fd, "GET /callback?state=" + state + "&code=" + code + " HTTP/1.1\r\n\r\n");
            if (fd >= 0)
                ::close(fd);
            return answer;
        });
        page = callback.get();
    }
    ::kill(flooder, SIGKILL);
    int status = 0;
    ::waitpid(flooder, &status, 0);
    // Asserted after the child has been killed and reaped, because a failed ASSERT returns at once
    // and would leave it running.
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_EQ(reply_of(desk, "a"), ok_anya);
}

// Whether the peer closed `fd` (bounded wait): what a dropped connection sees.
bool closed_by_peer(int fd)
{
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    char byte = 0;
    // An orderly close gives 0 and a reset gives -1, and both count as closed. A byte of data or
    // 30 quiet seconds do not.
    return ::poll(&watched, 1, 30000) == 1 && ::read(fd, &byte, 1) <= 0;
}

// Descriptors used up: each accept fails with EMFILE until something of ours is closed. The
// listener closes its oldest waiting connections, pauses before every further attempt (longer
// each time, up to its longest pause) instead of trying again at once, and serves the queued
// callback once accepts succeed again. The failures come through the listener's seam: a
// process really out of descriptors cannot run the sanitizers' own checks.
TEST(CallbackListenerTest, AFailedAcceptPausesDropsTheOldestWaitingAndGoesOn)
{
    namespace asio = boost::asio;
    using std::chrono::milliseconds;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::ip::tcp::acceptor acceptor(strand, {asio::ip::address_v4::loopback(), 0});
    // Port 0 above lets the system choose a free one. It is read here, before the acceptor moves
    // into the listener.
    const std::uint16_t port = acceptor.local_endpoint().port();

    // Guards `exhausted` and `pauses`, which the hook uses on the runner thread and the test on
    // its own.
    std::mutex mutex;
    bool exhausted = false;
    std::vector<milliseconds> pauses;  // the pause before each attempt to accept
    CallbackLimits limits;
    // With a minute for read and budget, the idle connections below are not closed by their own
    // limits during the test, but to make room.
    limits.read = milliseconds(60000);
    limits.budget = milliseconds(60000);
    limits.accept_pause_first = milliseconds(1);
    limits.accept_pause_max = milliseconds(8);
    // Called before an attempt to accept, with the pause that preceded it. A returned EMFILE
    // stands for a failed accept; an empty error lets the real one go on.
    limits.before_accept = [&](milliseconds paused) {
        std::lock_guard lock(mutex);
        if (pauses.size() < 10000)  // a listener that spins stops being recorded
            pauses.push_back(paused);
        return exhausted ? boost::system::error_code(EMFILE, boost::system::system_category()) : boost::system::error_code();
    };
    auto attempts = [&] {
        std::lock_guard lock(mutex);
        return pauses.size();
    };
    // Up to 3000 rounds of 10 ms, about 30 seconds; the condition is asked once more at the end
    // for the result.
    auto wait_until = [](const std::function<bool()>& done) {
        for (int round = 0; round < 3000 && !done(); ++round)
            std::this_thread::sleep_for(milliseconds(10));
        return done();
    };
    std::promise<CallbackDecision> decided;
    auto decision = decided.get_future();
    // The listener takes over the acceptor and expects the state "S". The decision reaches the
    // test thread through the promise.
    asio::co_spawn(strand, serve_callback_listener(std::move(acceptor), "S", limits),
                   [&](std::exception_ptr, CallbackDecision d) { decided.set_value(std::move(d)); });
    std::thread runner([&] { io.run(); });
    // Declared after the thread and so destroyed before it. A failed ASSERT leaves the test early,
    // and destroying a thread that is still joinable would terminate the program.
    struct StopOnExit {
        asio::io_context& io;
        std::thread& runner;
        ~StopOnExit()
        {
            io.stop();
            if (runner.joinable())
                runner.join();
        }
    } stop_on_exit{io, runner};

    const int first = connect_loopback(port);
    ASSERT_GE(first, 0);
    // Two records mean that the second attempt has already been let through by the hook. Setting
    // `exhausted` sooner could fail that attempt and shift the pauses expected below.
    ASSERT_TRUE(wait_until([&] { return attempts() >= 2; }));  // the first is accepted
    {
        std::lock_guard lock(mutex);
        exhausted = true;
    }
    const int second = connect_loopback(port);  // taken by the accept already under way
    ASSERT_GE(second, 0);
    // Failed attempts until the pause has stayed at its longest for a while.
    wait_until([&] {
        std::lock_guard lock(mutex);
        // The full list is the way out for a listener that does not pause; the ASSERT below then
        // judges it.
        return std::count(pauses.begin(), pauses.end(), milliseconds(8)) >= 4 || pauses.size() >= 10000;
    });
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(std::count(pauses.begin(), pauses.end(), milliseconds(8)), 4) << pauses.size() << " attempts";
    }
    // Both waiting connections were closed to make room, the oldest first.
    EXPECT_TRUE(closed_by_peer(first));
    EXPECT_TRUE(closed_by_peer(second));

    // Connecting works while accepts fail, since the system completes the handshake and queues the
    // connection until the listener takes it.
    const int callback = connect_loopback(port);
    ASSERT_GE(callback, 0);
    std::size_t failed_until = 0;
    {
        std::lock_guard lock(mutex);
        exhausted = false;
        // Read under the same lock that clears `exhausted`, so the records from index 2 up to this
        // count are the failed attempts.
        failed_until = pauses.size();
    }
    const std::string page = exchange_on(callback, "GET /callback?state=S&code=C HTTP/1.1\r\n\r\n");
    ASSERT_EQ(decision.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_EQ(decision.get().code, "C");

    // Never an attempt right after a failed one: the pauses grow from the first to the longest.
    ASSERT_GE(failed_until, 10u);
    // The first two zeros belong to the attempts that took `first` and `second`, the third to the
    // first failure, which had no pause before it. Then the pause doubles from 1 to 8 ms and stays
    // there. Two successes, four failures after 0, 1, 2 and 4 ms and at least four after 8 ms make
    // the minimum of 10 records.
    const std::vector<milliseconds> start(pauses.begin(), pauses.begin() + 7);
    EXPECT_EQ(start, (std::vector<milliseconds>{milliseconds(0), milliseconds(0), milliseconds(0), milliseconds(1),
                                               milliseconds(2), milliseconds(4), milliseconds(8)}));
    for (std::size_t i = 7; i < failed_until; ++i)
        EXPECT_EQ(pauses[i], milliseconds(8)) << i;
    ::close(first);
    ::close(second);
    ::close(callback);
}

}  // namespace
}  // namespace kavra::site
