/*
 * Looks on the site for a newer release and spreads the news. check_and_notify adds user notices
 * to check_for_update, which gets the release from fetch_release, updates the menu and the windows
 * and starts the background install. The known release and the last announced state live in the
 * shared Pending state, so later checks can compare and windows can catch up. Where
 * self_update_built_in() is false, the checks end before any request.
 */
#include "site/update/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/shell_state.hpp"
#include "host/desktop.hpp"
#include "core/home.hpp"
#include "core/http/client.hpp"
#include "core/runtime.hpp"
#include "core/test_switches.hpp"
#include "platform/notifier.hpp"
#include "site/api.hpp"
#include "site/pending.hpp"
#include "site/site_url.hpp"
#include "site/update/install.hpp"
#include "site/update/updater.hpp"

namespace kavra::site::update {

namespace asio = boost::asio;

namespace {

// Release descriptions are a few hundred bytes; anything far larger is not one.
constexpr std::size_t description_cap_bytes = 1 << 20;

asio::awaitable<void> wait_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The interval is counted from the end of one check, so the loop never runs two at once. A failed
// check comes back as a value and is handled in check_and_notify, so the loop goes on.
asio::awaitable<void> periodic_update_check(host::App& app)
{
    co_await wait_for(app.timing().update_first_check);
    for (;;) {
        co_await check_and_notify(app, false);
        co_await wait_for(app.timing().update_check_interval);
    }
}

Result<host::ReplyTask> check_updates(host::Call& call)
{
    host::App* app = &call.app();
    return host::ReplyTask([app]() -> asio::awaitable<Result<Json>> {
        auto checking = check_for_update(*app);
        auto checked = co_await std::move(checking);
        if (!checked)
            co_return std::move(checked).error();
        // Null means that no newer release was found; a failed check is an error instead.
        co_return *checked ? Json(**checked) : Json(nullptr);
    });
}

Result<Json> update_status(host::Call& call)
{
    if (!self_update_built_in())
        return Json{{"state", "off"}};
    // Answers with the last recorded state, for a window that missed the event; null until there
    // is one.
    auto pending = call.app().try_state<Pending>();
    std::optional<Json> status = pending ? pending->last_status() : std::nullopt;
    return status ? *status : Json(nullptr);
}

}  // namespace

asio::awaitable<Result<std::optional<Release>>> fetch_release(host::App& app)
{
    auto api = app.try_state<Api>();
    if (!api)
        co_return Error(ErrorCode::failed, "нет связи с сайтом");
    http::HeaderMap headers;
    headers.set("Accept", "application/json");
    http::RedirectRequest request{.method = "GET",
                                 .url = site_url(api->url(), host::app_context().updater_endpoint),
                                 .headers = std::move(headers),
                                 .body = std::nullopt};
    auto fetching = http::fetch_whole(*api->client(), std::move(request), app.timing().update_description_limit,
                                     description_cap_bytes, "описание обновления слишком большое");
    http::WholeAnswer answer = co_await std::move(fetching);
    if (answer.late)
        co_return Error(ErrorCode::timed_out, "сайт не ответил вовремя");
    if (answer.failure)
        co_return Error(answer.failure->timeout ? ErrorCode::timed_out : ErrorCode::failed,
                        site_network_error(*answer.failure));
    if (answer.head.status >= 400)
        co_return Error("описание обновления: сайт ответил ошибкой " + std::to_string(answer.head.status));
    // Plain http is a test site's (KAVRA_SITE on 127.0.0.1); the program users run speaks https.
    const bool loopback_http = test_switches_on() && api->url().scheme() == "http" && is_loopback_host(api->url());
    co_return read_release(answer.body, host::app_version, platform_key(), loopback_http);
}

asio::awaitable<Result<std::optional<std::string>>> check_for_update(host::App& app)
{
    // Nothing would verify against the placeholder key: no check, so nothing is announced or
    // downloaded.
    if (!self_update_built_in())
        co_return Error(ErrorCode::failed, std::string(no_self_update_text));
    auto fetching = fetch_release(app);
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return std::move(fetched).error();
    // Two layers: an error is a failed check, an empty optional a successful one that found
    // nothing.
    if (!*fetched)
        co_return std::optional<std::string>();
    Release release = std::move(**fetched);
    const std::string version = release.version;
    auto pending = app.try_state<Pending>();
    if (!pending)
        co_return std::optional<std::string>(version);
    // With an install running, this check leaves the menu text, the announced state and the known
    // release as they are; the version is still returned.
    if (pending->install_running.load()) {
        spawn_background_install(app);
        co_return std::optional<std::string>(version);
    }
    set_update_menu_item(app, "Обновить до " + version + " и перезапустить");
    // The payload is built before the release is moved into Pending on the next line, and Pending
    // holds the release before the install is spawned.
    emit_update_state(app, release_payload(pending->is_ready(version) ? "ready" : "available", release));
    pending->set_known_update(std::move(release));
    spawn_background_install(app);
    co_return std::optional<std::string>(version);
}

asio::awaitable<void> check_and_notify(host::App& app, bool user_request)
{
    // Nothing has failed in a build that does not update itself: the user who asked hears what
    // «О приложении» says of such a build.
    if (!self_update_built_in()) {
        if (user_request)
            notify_update(app, std::string(no_self_update_notice), std::string());
        co_return;
    }
    auto pending = app.try_state<Pending>();
    // Read before the check, which replaces the known release; afterwards old and new could not be
    // told apart.
    const std::optional<std::string> previous = pending ? pending->available() : std::nullopt;
    auto checking = check_for_update(app);
    auto checked = co_await std::move(checking);
    if (!checked) {
        // Timed checks fail quietly, with only this line on the error stream; a notice is for the
        // user who asked.
        std::fprintf(stderr, "проверка обновлений: %s\n", checked.error().message.c_str());
        if (user_request)
            notify_update(app, "Не удалось проверить обновления", checked.error().message);
        co_return;
    }
    if (!*checked) {
        if (user_request)
            notify_update(app, "Обновлений нет", "У вас последняя версия — " + std::string(host::app_version) + ".");
        co_return;
    }
    const std::string& version = **checked;
    // If 1.4 was known and 1.4 is found, a timed check stays silent, but 1.5 is announced; with
    // nothing known, the first find is announced too. A user who asked is told each time.
    if (user_request || previous != version)
        notify_update(app, "Доступно «Кавра» " + version,
                      "Поставится само, когда «Кавра» ничего не делает. Обновить сейчас — кнопкой внизу боковой "
                      "панели или в меню «Кавра».");
}

void start_periodic_update_check(host::App& app)
{
    // The sweep comes before the test below, so it also runs in builds that do not update
    // themselves. It goes to the blocking executor with its own copy of the directory.
    if (auto home = app.try_state<KavraHome>()) {
        auto sweeping = [dir = home->dir] { sweep_staged_packages(dir); };
        asio::post(app.runtime().blocking_executor(), std::move(sweeping));
    }
    if (!self_update_built_in())
        return;
    // Nothing waits for this task, and it holds `app` by reference, so `app` has to outlive it.
    asio::co_spawn(app.runtime().executor(), periodic_update_check(app), asio::detached);
}

void notify_update(host::App& app, std::string title, std::string body)
{
    // Without a desktop or a notifier the notice is dropped silently.
    auto desktop = app.try_state<host::Desktop>();
    auto notifier = desktop ? desktop->facilities.notifier : nullptr;
    if (!notifier)
        return;
    notifier->show(platform::Toast{std::move(title), std::move(body), false});
}

Json release_payload(std::string_view state, const Release& release)
{
    return Json{{"notes", release.notes ? Json(*release.notes) : Json(nullptr)},
                {"state", state},
                {"version", release.version}};
}

void emit_update_state(host::App& app, Json payload)
{
    // Recorded before the event goes out, so a window that reacts by asking update_status finds
    // this state.
    if (auto pending = app.try_state<Pending>())
        pending->set_last_status(payload);
    app.emit("update", payload);
}

void set_update_menu_item(host::App& app, std::string text)
{
    // The shell is looked up and its items are changed on the main thread; the closure owns the
    // text because this call may return before it runs.
    app.main_thread().post([&app, text = std::move(text)] {
        auto shell = app.try_state<host::Shell>();
        if (!shell)
            return;
        for (const auto& item : shell->update_items())
            item->set_text(text);
    });
}

void register_update_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_reply("check_updates", check_updates);
    dispatcher.add_sync("update_status", update_status);
    register_install_commands(dispatcher);
}

}  // namespace kavra::site::update
