/*
 * Turns a title and an optional body into one desktop toast, for the `notify` command and for
 * direct C++ callers alike. The command only unpacks arguments; trimming, limits and lookups
 * happen in `notify`, so both routes get the same rules.
 */
#include "app/notify.hpp"

#include <string>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/windows.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/notifier.hpp"

namespace kavra::app {

namespace {

constexpr std::size_t title_limit_chars = 120;
constexpr std::size_t body_limit_chars = 400;

Result<Json> notify_command(Call& call)
{
    auto title = call.arg<std::string>("title");
    if (!title)
        return std::move(title).error();
    auto body = call.optional_arg<std::string>("body");
    if (!body)
        return std::move(body).error();
    // The view points into the string held by `body`, which stays alive until the call below
    // returns.
    std::optional<std::string_view> body_view;
    if (*body)
        body_view = **body;
    auto shown = notify(call.app(), *title, body_view);
    if (!shown)
        return std::move(shown).error();
    return Json(nullptr);
}

}  // namespace

Result<void> notify(App& app, std::string_view title, std::optional<std::string_view> body)
{
    platform::Toast toast;
    // Trimming comes before the cut, so five leading spaces before 120 letters cost none of the
    // letters.
    toast.title = std::string(text::take_chars(text::trim(title), title_limit_chars));
    if (toast.title.empty())
        return Error("пустой заголовок");
    if (body) {
        auto kept = text::take_chars(text::trim(*body), body_limit_chars);
        if (!kept.empty())
            toast.body = std::string(kept);
    }
    // Without managed settings the toast keeps its default sound value.
    if (auto settings = app.try_state<Settings>())
        toast.sound = settings->get().notification_sound;
    auto desktop = app.try_state<Desktop>();
    if (!desktop || !desktop->facilities.notifier)
        return Error("служба уведомлений не подключена");
    desktop->facilities.notifier->show(toast);
    return {};
}

void register_notify_command(Dispatcher& dispatcher)
{
    dispatcher.add_sync("notify", notify_command);
}

}  // namespace kavra::app
