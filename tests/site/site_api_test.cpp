/*
 * Runs the program in-process against a scripted fake site and checks how requests, logins and
 * site failures come out. A test usually scripts answers on `site_`, builds a `SiteApp`, which
 * sets KAVRA_SITE and may write a login before the program starts, then either calls `Api::send`
 * or invokes a command. It then compares the reply with what the fake recorded, the `auth:changed`
 * events and the credentials file. Answers have to be scripted before the call that fetches them.
 * The last test starts a separate executable instead and talks to it through JSON lines.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "site/api.hpp"
#include "site/session.hpp"
#include "support/app_harness.hpp"
#include "support/oversize_reply.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "site/fake_site.hpp"

namespace kavra::site {
namespace {

// Written to the store by `SiteApp` and expected again in the cookie checks, so a match shows that
// the token came from the credentials file and not from the test's own arguments.
const std::string stored_token = std::string(20, 's');

// Runs one request on the program's runtime and waits for its outcome.
Result<ApiReply> run_send(host::App& app, boost::asio::awaitable<Result<ApiReply>> task)
{
    std::promise<Result<ApiReply>> promise;
    auto future = promise.get_future();
    // The lambda refers to `promise` and `task` in this stack frame, so the function must not
    // return before the coroutine has set the promise.
    boost::asio::co_spawn(
        app.runtime().executor(),
        [&]() -> boost::asio::awaitable<void> { promise.set_value(co_await std::move(task)); },
        boost::asio::detached);
    // Blocks the calling thread, which therefore must not be one the runtime needs to finish the
    // task.
    return future.get();
}

// The program in-process, its site on the fake: optionally signed in with `stored_token`.
struct SiteApp {
    explicit SiteApp(const std::string& site, bool signed_in, Timing timing = Timing::defaults())
        : env("KAVRA_SITE", site)
        , harness(test::AppHarness::Options{
              .timing = timing,
              .before_start =
                  [signed_in](const std::filesystem::path& home) {
                      // With no login to write, the home is left as it is and the program starts
                      // signed out.
                      if (!signed_in)
                          return;
                      // Writing through `Credentials` keeps the file in the program's own format.
                      // The name "Старый" marks the stored user, so that tests can tell it from
                      // the "Аня" the site sends.
                      Credentials credentials(home / ".credentials.json");
                      (void)credentials.set_login(KavraLogin{.token = stored_token, .user = Json{{"name", "Старый"}}});
                  },
          })
    {
    }

    // The token goes straight to `Api::send` without asking the session, so a signed-out program
    // can still send a cookie here, and a signed-in one sends none unless the test passes it.
    Result<ApiReply> send(std::string method, std::string path, std::optional<std::string> token = std::nullopt,
                          std::optional<std::string> body = std::nullopt)
    {
        auto& api = harness.app().state<Api>();
        return run_send(harness.app(), api.send(std::move(method), std::move(path), std::move(token), std::move(body)));
    }

    // The reply-channel message of one `api` call, as written.
    std::string api_call(const Json& args)
    {
        Json with_reply = args;
        // A new channel for each call, r1, then r2 and so on, keeps a reply from being mistaken
        // for that of an earlier call.
        with_reply["reply"] = test::AppHarness::channel("r" + std::to_string(++calls));
        auto outcome = harness.invoke("api", with_reply);
        EXPECT_TRUE(outcome.ok());
        // Called for its wait, with the parsed messages dropped. The raw text is read next, so
        // that tests can also compare key order and spacing.
        harness.channel_messages("r" + std::to_string(calls), 1);
        auto texts = harness.channel_texts("r" + std::to_string(calls));
        // A missing reply becomes an empty string, which fails the caller's comparison instead of
        // reading the front of an empty vector.
        return texts.empty() ? std::string() : texts.front();
    }

    // Filters the harness's recorded events on each call, so a result is a snapshot; a later
    // change shows only when it is called again.
    std::vector<Json> auth_changes()
    {
        std::vector<Json> found;
        for (auto& [name, payload] : harness.events()) {
            if (name == "auth:changed")
                found.push_back(payload);
        }
        return found;
    }

    // Must stay declared before `harness`: members are built in this order, so KAVRA_SITE is set
    // when the program starts, and it is put back only after the harness is gone.
    test::ScopedEnv env;
    test::AppHarness harness;
    int calls = 0;
};

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over. The program is not a member because tests need different logins, addresses and
// timings.
class SiteApiTest : public ::testing::Test {
protected:
    test::FakeSite site_;
};

// A status such as 500 is still a successful result; errors are kept for requests that got no
// usable answer. A JSON body arrives parsed, other text as a string.
TEST_F(SiteApiTest, SendAnswersEveryStatusWithItsBody)
{
    SiteApp app(site_.address(), false);
    site_.answer("/api/empty", test::ScriptedReply::text(204, ""));
    site_.answer("/api/page", test::ScriptedReply::text(500, "<p>сбой</p>", "text/html"));
    site_.answer("/api/latin", test::ScriptedReply::text(200, "caf\xe9", "text/plain; charset=ISO-8859-1"));
    site_.answer("/api/broken", test::ScriptedReply::text(200, "a\xff", "text/plain"));

    auto empty = app.send("GET", "/api/empty");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    // An empty body gives an empty string in `data`, not null.
    EXPECT_EQ(dump_compact(empty->to_json()), R"({"status":204,"data":""})");
    auto page = app.send("GET", "/api/page");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 500);
    EXPECT_EQ(page->data, "<p>сбой</p>");
    // The single byte E9 is "é" in ISO-8859-1, so the declared charset has to be applied to get
    // the two-byte UTF-8 form.
    EXPECT_EQ(app.send("GET", "/api/latin")->data, "café");
    // FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD, and the
    // request does not fail.
    EXPECT_EQ(app.send("GET", "/api/broken")->data, "a\xef\xbf\xbd");
    auto json = app.send("GET", "/api/b");
    EXPECT_EQ(dump_compact(json->to_json()), R"({"status":200,"data":{"at":"b"}})");
}

TEST_F(SiteApiTest, SendRefusesBadInputWithoutARequest)
{
    SiteApp app(site_.address(), false);
    // A space inside the method would break up the request line.
    auto method = app.send("GE T", "/api/echo");
    ASSERT_FALSE(method.has_value());
    EXPECT_EQ(method.error().message, "недопустимый метод");
    // Starting with "/api" is not enough; the slash after it is required too.
    auto path = app.send("GET", "/apix");
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message, "недопустимый адрес API: /apix");
    // Both refusals come before any network traffic, so the fake has seen nothing.
    EXPECT_TRUE(site_.server.requests().empty());
}

TEST_F(SiteApiTest, SendCarriesTheHeadersAndTheBody)
{
    SiteApp app(site_.address(), false);
    auto echoed = app.send("PUT", "/api/echo", std::string(20, 'c'), R"({"a":1})");
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    // The fake's echo path answers with the request's own headers as JSON under lower-case names,
    // so `data` can be indexed by header.
    const auto& headers = echoed->data;
    EXPECT_EQ(headers["accept"], "application/json");
    EXPECT_EQ(headers["cookie"], "oxq_session=" + std::string(20, 'c'));
    EXPECT_EQ(headers["origin"], site_.server.base());
    EXPECT_EQ(headers["content-type"], "application/json");
    // Compared as a whole, so this text has to change together with the version the program
    // reports.
    EXPECT_EQ(headers["user-agent"], "Kavra-Desktop/0.1.39 (Linux)");
    EXPECT_EQ(site_.requests_for("/api/echo").back().body, R"({"a":1})");
    EXPECT_EQ(site_.requests_for("/api/echo").back().method, "PUT");
}

TEST_F(SiteApiTest, RedirectsAreFollowedOnlyWithinTheSite)
{
    SiteApp app(site_.address(), false);
    // The site redirects /api/a to /api/b. Both are on the same site, so the redirect is followed
    // and the cookie goes along.
    auto within = app.send("GET", "/api/a", std::string(20, 'c'));
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(within->status, 200);
    ASSERT_EQ(site_.requests_for("/api/b").size(), 1u);
    EXPECT_EQ(site_.requests_for("/api/b").front().header("cookie"), "oxq_session=" + std::string(20, 'c'));

    auto away = app.send("GET", "/api/away", std::string(20, 'c'));
    ASSERT_TRUE(away.has_value()) << away.error().message;
    // A redirect to another server is handed back as a plain 302. No request reaches that server,
    // so the token does not leave the site.
    EXPECT_EQ(away->status, 302);
    EXPECT_TRUE(site_.other.requests().empty());
}

TEST_F(SiteApiTest, TransportFailuresHaveTheSiteTexts)
{
    Timing timing = Timing::defaults();
    // Shortened so that the silent answer runs into the limit after 400 ms and the test stays
    // quick.
    timing.site_request_limit = std::chrono::milliseconds(400);
    SiteApp app(site_.address(), false, timing);
    site_.answer("/api/silent", test::ScriptedReply{.silent = true});
    test::ScriptedReply cut = test::ScriptedReply::text(200, "{\"a\":");
    // Promises 100 bytes while the body has 5, then the connection is cut. The client can thus
    // tell a broken transfer from a short but complete answer.
    cut.headers.emplace_back("Content-Length", "100");
    cut.after = test::ScriptedReply::After::cut;
    cut.framing = test::ScriptedReply::Framing::close;
    site_.answer("/api/cut", cut);

    auto silent = app.send("GET", "/api/silent");
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().message, "сайт не ответил вовремя");
    auto cut_short = app.send("GET", "/api/cut");
    ASSERT_FALSE(cut_short.has_value());
    // Only the start is compared, because the rest is the cause given by the transport.
    EXPECT_TRUE(cut_short.error().message.starts_with("ошибка связи: ")) << cut_short.error().message;

    test::RefusingPort refusing;
    // Set before `nowhere` is built, so that program starts with the refusing address, while `app`
    // is already running with its own.
    test::ScopedEnv closed("KAVRA_SITE", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
    test::AppHarness nowhere;
    auto refused = run_send(nowhere.app(), nowhere.app().state<Api>().send("GET", "/api/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "нет связи с сайтом");
}

TEST_F(SiteApiTest, AnAnswerPastTheCapFailsAndChangesNothing)
{
    test::TempDir dir;
    // One byte past the cap, carrying a user record the program would otherwise store.
    site_.answer("/api/auth/me",
                 test::padded_json_reply(dir / "me.json", R"("user":{"name":"Аня"})", site_answer_cap_bytes + 1));
    site_.answer("/api/full", test::padded_json_reply(dir / "full.json", R"("at":"full")", site_answer_cap_bytes));
    SiteApp app(site_.address(), true);

    auto status = app.harness.invoke("auth_status");
    // An oversized answer counts like a failed connection: the login stays, the old user is shown
    // and `offline` is true.
    EXPECT_EQ(status.text.value_or(""), R"({"signedIn":true,"user":{"name":"Старый"},"offline":true})");
    // A second `Credentials` reads the file again, so this checks what is on disk and not what the
    // session remembers.
    auto login = Credentials(app.harness.home() / ".credentials.json").login();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->user["name"], "Старый");
    EXPECT_TRUE(app.auth_changes().empty());
    // Compared by its start: an answer taken whole would fill the log.
    EXPECT_EQ(app.api_call({{"method", "GET"}, {"path", "/api/auth/me"}}).substr(0, 200),
              R"({"ok":false,"error":"ответ сайта больше 32 МБ"})");

    // An answer of exactly the cap is read whole.
    auto full = app.send("GET", "/api/full");
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->data["at"], "full");
}

TEST_F(SiteApiTest, ApiCommandNeedsALogin)
{
    SiteApp out(site_.address(), false);
    // The command itself succeeds, as `api_call` expects; the refusal travels in the channel
    // message.
    EXPECT_EQ(out.api_call({{"method", "GET"}, {"path", "/api/b"}}), R"({"ok":false,"error":"не выполнен вход"})");
    EXPECT_TRUE(site_.server.requests().empty());

    SiteApp in(site_.address(), true);
    EXPECT_EQ(in.api_call({{"method", "GET"}, {"path", "/api/b"}}),
              R"({"ok":true,"value":{"status":200,"data":{"at":"b"}}})");
    // The echoed headers vary, so only the position is compared. The opening text is 20 characters
    // long, and finding the status at index 20 shows that it comes first in `value`.
    EXPECT_EQ(in.api_call({{"method", "POST"}, {"path", "/api/echo"}, {"body", {{"x", 1}}}}).find("\"status\":200"),
              std::string("{\"ok\":true,\"value\":{").size());
    EXPECT_EQ(site_.requests_for("/api/echo").back().body, R"({"x":1})");
    EXPECT_EQ(site_.requests_for("/api/echo").back().header("cookie"), "oxq_session=" + stored_token);
}

TEST_F(SiteApiTest, AuthStatusFollowsTheSite)
{
    struct Row {
        const char* name;
        std::optional<test::ScriptedReply> me;  // none: the site is unreachable
        const char* status;
        std::size_t changes;
        const char* stored_user;  // the user in the credentials file afterwards, or null: none stored
    };
    // Only a 401 ends the login, with one event and the stored login removed. A null user or a 500
    // keeps the old user and is not offline, since the site did answer. A new user is stored
    // without an event.
    const Row rows[] = {
        {"401", test::ScriptedReply::json(401, "{}"), R"({"signedIn":false,"user":null,"offline":false})", 1,
         nullptr},
        {"user null", test::ScriptedReply::json(200, R"({"user":null})"),
         R"({"signedIn":true,"user":{"name":"Старый"},"offline":false})", 0, "Старый"},
        {"user", test::ScriptedReply::json(200, R"({"user":{"name":"Аня"}})"),
         R"({"signedIn":true,"user":{"name":"Аня"},"offline":false})", 0, "Аня"},
        {"500", test::ScriptedReply::json(500, "{}"), R"({"signedIn":true,"user":{"name":"Старый"},"offline":false})",
         0, "Старый"},
        {"unreachable", std::nullopt, R"({"signedIn":true,"user":{"name":"Старый"},"offline":true})", 0, "Старый"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Lives for the whole iteration, so the port goes on refusing while the program of the
        // "unreachable" row uses it.
        test::RefusingPort refusing;
        const std::string address =
            row.me ? site_.address() : "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
        if (row.me)
            site_.answer("/api/auth/me", *row.me);
        SiteApp app(address, true);
        auto outcome = app.harness.invoke("auth_status");
        ASSERT_TRUE(outcome.ok()) << outcome.error.value_or("");
        EXPECT_EQ(outcome.text.value_or(""), row.status);
        EXPECT_EQ(app.auth_changes().size(), row.changes);
        auto login = Credentials(app.harness.home() / ".credentials.json").login();
        if (row.stored_user) {
            ASSERT_TRUE(login.has_value());
            EXPECT_EQ(login->user["name"], row.stored_user);
        } else {
            EXPECT_FALSE(login.has_value());
        }
    }
}

TEST_F(SiteApiTest, AuthStatusWithoutATokenAsksNobody)
{
    SiteApp app(site_.address(), false);
    auto outcome = app.harness.invoke("auth_status");
    EXPECT_EQ(outcome.text.value_or(""), R"({"signedIn":false,"user":null,"offline":false})");
    // Without a token there is nothing to ask the site about, so the status is answered locally.
    EXPECT_TRUE(site_.server.requests().empty());
    EXPECT_TRUE(app.auth_changes().empty());
}

TEST_F(SiteApiTest, LogoutTellsTheSiteAndSignsOutOnce)
{
    {
        // Logging out while signed out succeeds with a null result and raises no event.
        SiteApp app(site_.address(), false);
        auto outcome = app.harness.invoke("auth_logout");
        ASSERT_TRUE(outcome.ok());
        EXPECT_TRUE(outcome.result->is_null());
        EXPECT_TRUE(app.auth_changes().empty());
    }
    {
        SiteApp app(site_.address(), true);
        ASSERT_TRUE(app.harness.invoke("auth_logout").ok());
        // Exactly one event, although the logout involves both a request to the site and a local
        // sign-out.
        ASSERT_EQ(app.auth_changes().size(), 1u);
        EXPECT_EQ(app.auth_changes().front()["signedIn"], false);
        auto logout = site_.requests_for("/api/auth/logout");
        ASSERT_EQ(logout.size(), 1u);
        EXPECT_EQ(logout.front().method, "POST");
        EXPECT_EQ(logout.front().header("cookie"), "oxq_session=" + stored_token);
    }
    {
        // The site cannot be told here, yet the local login still has to go, with the same single
        // event.
        test::RefusingPort refusing;
        SiteApp app("http://127.0.0.1:" + std::to_string(refusing.port()) + "/", true);
        ASSERT_TRUE(app.harness.invoke("auth_logout").ok());
        EXPECT_EQ(app.auth_changes().size(), 1u);
        EXPECT_EQ(app.harness.app().state<Session>().token(), std::nullopt);
    }
}

TEST_F(SiteApiTest, A401ForAReplacedTokenKeepsTheNewLogin)
{
    SiteApp app(site_.address(), true);
    // Holds back the body of the 401, so the answer cannot be completed until the test has
    // replaced the token.
    test::HeldBody held;
    test::ScriptedReply late{.status = 401, .framing = test::ScriptedReply::Framing::chunked, .held = held};
    late.headers.emplace_back("Content-Type", "application/json");
    site_.answer("/api/auth/me", late);

    auto call = app.harness.start("api", {{"method", "GET"}, {"path", "/api/auth/me"}, {"reply", test::AppHarness::channel("r")}});
    // The request must have reached the site, carrying the old token, before the new login is
    // made. Otherwise the call might pick up the fresh token and the test would prove nothing.
    ASSERT_TRUE(site_.server.wait_requests(1));
    const std::string fresh(20, 'n');
    app.harness.app().state<Session>().sign_in(app.harness.app(), fresh, std::nullopt);
    // Counted after `sign_in`, so that an event raised by the login itself is not taken for an
    // effect of the late 401.
    const std::size_t changes = app.auth_changes().size();
    held.write("{}");
    held.release();
    auto messages = app.harness.channel_messages("r", 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front()["value"]["status"], 401);
    // The caller still gets its 401, but the session keeps the fresh login, because the refusal
    // concerned the token that was replaced.
    EXPECT_EQ(app.harness.app().state<Session>().token(), fresh);
    EXPECT_EQ(app.auth_changes().size(), changes);
    (void)app.harness.wait(call);
}

TEST_F(SiteApiTest, AFailedStoreWriteKeepsTheSignInInMemory)
{
    SiteApp app(site_.address(), false);
    std::filesystem::path file = app.harness.home() / ".credentials.json";
    std::filesystem::remove(file);
    // A directory in the file's place makes the write fail even for root, whom permission bits
    // would not stop. A file left there has to be removed first, or the directory could not be
    // created.
    std::filesystem::create_directories(file);
    // Capturing has to begin before `sign_in`, which logs the failed write to stderr.
    testing::internal::CaptureStderr();
    app.harness.app().state<Session>().sign_in(app.harness.app(), std::string(20, 'x'), Json{{"name", "Аня"}});
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("сессия: "), std::string::npos) << logged;
    EXPECT_EQ(app.harness.app().state<Session>().token(), std::string(20, 'x'));
    EXPECT_EQ(dump_compact(app.harness.app().state<Session>().status(false)),
              R"({"signedIn":true,"user":{"name":"Аня"},"offline":false})");
}

TEST_F(SiteApiTest, KavraInvokeRefusesApiWithoutALogin)
{
    test::TempDir home;
    test::TempDir dir;
    {
        // The inner scope closes the stream, so the line is flushed to disk before the child
        // process reads it.
        std::ofstream in(dir.path() / "in.jsonl");
        in << R"({"id":1,"cmd":"api","args":{"method":"GET","path":"/api/b","reply":{"channel":"r"}}})" << "\n";
    }
    // The shell needs the single quotes around the paths and the address, so none of them may
    // contain a single quote. KAVRA_INVOKE_PATH is a string literal that the compiler joins to its
    // neighbours.
    const std::string command = "KAVRA_HOME='" + home.path().string() + "' KAVRA_SITE='" + site_.address() + "' '"
                                KAVRA_INVOKE_PATH "' < '" + (dir.path() / "in.jsonl").string() + "' > '"
                                + (dir.path() / "out.jsonl").string() + "'";
    // A refused call is a normal reply, so the exit status is still 0.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(dir.path() / "out.jsonl");
    std::string all((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // Searched for and not compared whole, since the output may hold other lines as well.
    EXPECT_NE(all.find(R"({"channel":"r","message":{"ok":false,"error":"не выполнен вход"}})"), std::string::npos)
        << all;
    EXPECT_TRUE(site_.server.requests().empty());
}

}  // namespace
}  // namespace kavra::site
