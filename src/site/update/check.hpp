#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "site/update/release.hpp"

namespace kavra::host {
class App;
class Dispatcher;
}  // namespace kavra::host

// Looking for a newer release: at start-up and every six hours, from the tray and from the
// front end, with notices once per version and the "update" event for the windows.
namespace kavra::site::update {

// Reads "{site}/desktop/latest.json" through the site's client within the description limit.
// None when it offers nothing newer than the running version. Fails with the site's network
// texts, "описание обновления: сайт ответил ошибкой {status}" or the texts of `read_release`.
boost::asio::awaitable<Result<std::optional<Release>>> fetch_release(host::App& app);

// One check: a newer release is recorded in `Pending`, written into the tray item and
// announced as "update" (unless an install runs), and its version returned; none when there
// is nothing newer. Fails with the check's text unchanged, and at once with
// `no_self_update_text` in a build that does not update itself.
boost::asio::awaitable<Result<std::optional<std::string>>> check_for_update(host::App& app);

// A check that tells the user: every failure goes to standard error as "проверка обновлений:
// …"; a new version gets its notice once per run, or every time the user asked; the user's
// own check also hears about failures and about there being nothing newer.
boost::asio::awaitable<void> check_and_notify(host::App& app, bool user_request);

// Sweeps the packages that earlier runs left in the home folder (on the blocking pool) and,
// in a build that updates itself, starts the endless periodic check on the runtime: the first
// after `update_first_check`, then one every `update_check_interval`.
void start_periodic_update_check(host::App& app);

// One desktop notice, without sound; a notice that cannot be shown is dropped.
void notify_update(host::App& app, std::string title, std::string body);

// {"notes":…,"state":state,"version":…} of a release ("available" or "ready").
Json release_payload(std::string_view state, const Release& release);

// Keeps `payload` as the last status and sends it to every window as "update".
void emit_update_state(host::App& app, Json payload);

// Sets the text of every tray item for updates (on the main thread).
void set_update_menu_item(host::App& app, std::string text);

// check_updates and update_status (the last status shown, or {"state":"off"} in a build that
// does not update itself).
void register_update_commands(host::Dispatcher& dispatcher);

}  // namespace kavra::site::update
