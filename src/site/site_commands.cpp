/*
 * Registers the account's commands by name and implements three of them: the sign-in status, the
 * sign-out and the general site request. All three go to the site through the Api state; the
 * status then answers from the Session, while the general request passes the site's reply on.
 * Session changes write a file, so they run on the blocking pool and are awaited before the
 * command replies.
 */
#include "site/site_commands.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "site/update/check.hpp"
#include "core/runtime.hpp"
#include "site/api.hpp"
#include "site/dialogs.hpp"
#include "site/downloads.hpp"
#include "site/events.hpp"
#include "site/uploads.hpp"
#include "site/webview_downloads.hpp"
#include "site/session.hpp"
#include "site/sign_in.hpp"

namespace kavra::site {

namespace {

namespace asio = boost::asio;

// The site is asked only with a token; without one, or when it cannot be asked, the stored
// login is what the windows see. A refreshed user record is saved without an event: the
// windows get it from this very answer.
asio::awaitable<Result<Json>> auth_status(host::Call& call)
{
    host::App& app = call.app();
    auto session = app.try_state<Session>();
    if (!session)
        co_return host::ordered_result(OrderedJson{{"signedIn", false}, {"user", nullptr}, {"offline", false}});
    // This copy is kept across the request: refresh_user compares it with the token then held, so
    // a late answer cannot put one user's record on another login.
    auto token = session->token();
    if (!token)
        co_return host::ordered_result(session->status(false));
    auto asking = app.state<Api>().request_authed(app, "GET", "/api/auth/me", std::nullopt);
    auto reply = co_await std::move(asking);
    // Offline means that no reply came at all; an answer of 401 or 500 gives offline false. The
    // status is read from the session after the wait, because the login may have changed
    // meanwhile.
    if (!reply)
        co_return host::ordered_result(session->status(true));
    if (reply->status != 200)
        co_return host::ordered_result(session->status(false));
    if (reply->data.is_object()) {
        auto user = reply->data.find("user");
        // A missing or null user keeps the stored record.
        if (user != reply->data.end() && !user->is_null()) {
            auto value = parse_json(dump_compact(*user));
            if (value) {
                std::function<Result<void>()> refresh = [session, sent = *token,
                                                         fresh = std::move(*value)]() -> Result<void> {
                    session->refresh_user(sent, fresh);
                    return {};
                };
                auto saving = run_blocking_result(app.runtime(), refresh);
                (void)co_await std::move(saving);
            }
        }
    }
    co_return host::ordered_result(session->status(false));
}

// Telling the site is a courtesy: whatever it answers, the local sign-out happens.
asio::awaitable<Result<Json>> auth_logout(host::Call& call)
{
    host::App& app = call.app();
    // Asked before sign_out, which clears the token that an authorised request needs.
    auto telling = app.state<Api>().request_authed(app, "POST", "/api/auth/logout", std::nullopt);
    (void)co_await std::move(telling);
    auto session = app.try_state<Session>();
    if (session) {
        std::function<Result<void>()> sign_out = [session, &app]() -> Result<void> {
            session->sign_out(app);
            return {};
        };
        auto signing_out = run_blocking_result(app.runtime(), sign_out);
        (void)co_await std::move(signing_out);
    }
    co_return Json(nullptr);
}

Result<host::ReplyTask> api(host::Call& call)
{
    auto method = call.arg<std::string>("method");
    if (!method)
        return std::move(method).error();
    auto path = call.arg<std::string>("path");
    if (!path)
        return std::move(path).error();
    std::optional<std::string> body;
    // A missing or null body sends none; anything else goes out as JSON text, so a string is sent
    // with its quotes.
    if (auto found = call.args().find("body"); found != call.args().end() && !found->is_null())
        body = dump_compact(*found);
    host::App* app = &call.app();
    auto args = std::make_shared<std::tuple<std::string, std::string, std::optional<std::string>>>(
        std::move(*method), std::move(*path), std::move(body));
    return host::ReplyTask([app, args]() -> asio::awaitable<Result<Json>> {
        // These are references into the shared tuple, which therefore has to live until the
        // request ends.
        auto& [verb, target, sent_body] = *args;
        auto asking = app->state<Api>().request_authed(*app, verb, target, sent_body);
        auto reply = co_await std::move(asking);
        // Only a request without a reply becomes an error; a 404 from the site is handed back as
        // an ordinary value.
        if (!reply)
            co_return std::move(reply).error();
        co_return host::ordered_result(reply->to_json());
    });
}

}  // namespace

void register_site_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_async("auth_status", auth_status);
    dispatcher.add_async("auth_logout", auth_logout);
    dispatcher.add_reply("api", api);
    dispatcher.add_reply("auth_login", auth_login);
    // Synchronous because it only sends the cancel signal and waits for nothing.
    dispatcher.add_sync("auth_cancel", auth_cancel);
    register_event_commands(dispatcher);
    register_upload_commands(dispatcher);
    register_download_commands(dispatcher);
    register_dialog_commands(dispatcher);
    register_desktop_helper_commands(dispatcher);
    update::register_update_commands(dispatcher);
}

}  // namespace kavra::site
