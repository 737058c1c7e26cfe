/*
 * Turns a title, a body and a chat id into a toast for the desktop's notifier. The command handler
 * decodes its arguments and passes them to the same function that other code calls directly. A
 * click on the toast comes back through the main thread's queue and brings the main window
 * forward, at the chat's path when the id is usable.
 */
#include "host/notify.hpp"

#include <algorithm>
#include <string>

#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "host/desktop.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/notifier.hpp"

namespace kavra::host {

namespace {

bool is_chat_id(const std::string& id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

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
    std::optional<std::string_view> body_view;
    // The view points into `body`, which outlives the call below; notify copies the text it keeps.
    if (*body)
        body_view = **body;
    auto chat_id = call.optional_arg<std::string>("chatId");
    if (!chat_id)
        return std::move(chat_id).error();
    auto shown = notify(call.app(), *title, body_view, std::move(*chat_id));
    if (!shown)
        return std::move(shown).error();
    return Json(nullptr);
}

}  // namespace

Result<void> notify(App& app, std::string_view title, std::optional<std::string_view> body,
                    std::optional<std::string> chat_id)
{
    platform::Toast toast;
    toast.title = std::string(text::take_chars(text::trim(title), title_limit_chars));
    if (toast.title.empty())
        return Error("пустой заголовок");
    if (body) {
        // Trimming first keeps blanks from using up the limit: 10 leading blanks and 395
        // characters of text lose only the blanks.
        auto kept = text::take_chars(text::trim(*body), body_limit_chars);
        if (!kept.empty())
            toast.body = std::string(kept);
    }
    // Without settings the toast keeps its default sound value.
    if (auto settings = app.try_state<Settings>())
        toast.sound = settings->get().notification_sound;
    auto desktop = app.try_state<Desktop>();
    if (!desktop || !desktop->facilities.notifier)
        return Error("служба уведомлений не подключена");
    // A chat id that no front-end path can carry would open nothing: the click then only
    // shows the window.
    std::optional<std::string> path;
    // "ab-1" gives "/c/ab-1"; "a/b" or an empty id leaves the path unset, and the toast is still
    // shown.
    if (chat_id && is_chat_id(*chat_id))
        path = "/c/" + *chat_id;
    // The notifier's thread only hands the click to the main thread, where windows live.
    toast.on_click = [&app, path] {
        app.main_thread().post([&app, path] {
            if (path)
                open_in_main_window(app, *path);
            else
                show_main_window(app);
        });
    };
    desktop->facilities.notifier->show(toast);
    return {};
}

void register_notify_command(Dispatcher& dispatcher)
{
    dispatcher.add_sync("notify", notify_command);
}

}  // namespace kavra::host
