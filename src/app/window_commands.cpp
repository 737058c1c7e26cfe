/*
 * Handles the front end's commands for the windows, the program's details and outside links. The
 * dispatcher finds a handler by its name, the handler reads its arguments from the Call, and a
 * missing or unsuitable argument goes back as the error before anything is changed. Handlers with
 * nothing to tell answer null. An absent Shell or Desktop gives default values, but app_info and
 * open_site need site::Api to be registered.
 */
#include <boost/asio/awaitable.hpp>

#include <cstdio>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "host/desktop.hpp"
#include "host/dispatcher.hpp"
#include "app/navigation.hpp"
#include "host/shell_state.hpp"
#include "app/window_commands.hpp"
#include "app/window_geometry.hpp"
#include "app/windows.hpp"
#include "core/test_switches.hpp"
#include "core/url.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "platform/platform_name.hpp"
#include "site/api.hpp"
#include "site/site_url.hpp"

namespace kavra::app {

namespace {

Result<Json> ui_ready(host::Call& call)
{
    host::App& app = call.app();
    // Another window gets null before anything happens, so its call neither shows the main window
    // nor takes the path meant for it.
    if (call.window() != "main")
        return Json(nullptr);
    show_main_window_once(app);
    auto shell = app.try_state<host::Shell>();
    if (!shell)
        return Json(nullptr);
    auto path = shell->take_pending_path();
    return path ? Json(*path) : Json(nullptr);
}

Result<Json> quick_toggle(host::Call& call)
{
    toggle_quick_window(call.app());
    return Json(nullptr);
}

Result<Json> quick_hide(host::Call& call)
{
    hide_quick_window(call.app());
    return Json(nullptr);
}

Result<Json> quick_resize(host::Call& call)
{
    auto height = call.arg<double>("height");
    if (!height)
        return std::move(height).error();
    // Only the height is up to the page; it is clamped to the allowed range and rounded, so 0
    // gives the minimum height. Without a quick window the command still succeeds.
    if (auto quick = host::find_window(call.app(), "quick"))
        quick->set_inner_size(quick_window_width, quick_window_height(*height));
    return Json(nullptr);
}

Result<Json> open_in_main(host::Call& call)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        return std::move(path).error();
    // Comes after the argument check, so a faulty call leaves the quick window open.
    hide_quick_window(call.app());
    host::open_in_main_window(call.app(), *path);
    return Json(nullptr);
}

std::string site_origin(host::App& app)
{
    return site::origin_string(app.state<site::Api>().url());
}

Result<Json> app_info(host::Call& call)
{
    host::App& app = call.app();
    bool shortcut = false;
    if (auto shell = app.try_state<host::Shell>())
        shortcut = shell->prefs().shortcut;
    bool autostart = false;
    // The default label with no problem text is what the page sees when there is no desktop.
    host::Desktop::QuickShortcut quick{quick_shortcut_label, {}};
    if (auto desktop = app.try_state<host::Desktop>()) {
        // A missing facility and a failed query are both reported as false, so neither makes the
        // whole command fail.
        if (desktop->facilities.autostart)
            autostart = desktop->facilities.autostart->enabled().value_or(false);
        quick = desktop->quick_shortcut();
    }
    // The ordered form keeps the fields in the sequence written here. An empty problem text
    // becomes null, so the page can test for a reason without comparing strings.
    return host::ordered_result(OrderedJson{{"version", std::string(host::app_version)},
                {"platform", std::string(platform::platform_id)},
                {"site", site_origin(app)},
                {"shortcut", shortcut},
                {"shortcutLabel", quick.keys},
                {"autostart", autostart},
                {"shortcutProblem", quick.problem.empty() ? OrderedJson(nullptr) : OrderedJson(quick.problem)}});
}

Result<Json> app_prefs(host::Call& call)
{
    // Without a Shell the defaults of ShellPrefs are answered.
    host::ShellPrefs prefs;
    if (auto shell = call.app().try_state<host::Shell>())
        prefs = shell->prefs();
    return Json{{"shortcut", prefs.shortcut}, {"trayHintShown", prefs.tray_hint_shown}};
}

Result<Json> test_log(host::Call& call)
{
    auto line = call.arg<std::string>("line");
    if (!line)
        return std::move(line).error();
    // The argument is checked even when the switches are off, so a faulty call fails the same way
    // in both modes. The fixed "%s" format prints percent signs in the line as they are.
    if (test_switches_on())
        std::fprintf(stderr, "%s\n", line->c_str());
    return Json(nullptr);
}

// The opener waits for desktop services, so these two run as tasks: the window's thread never
// waits for a handler that may not answer.
boost::asio::awaitable<Result<Json>> open_external_command(host::Call& call)
{
    // `call` is a reference used across a suspension, so the Call must stay alive until this task
    // has finished.
    auto url = call.arg<std::string>("url");
    if (!url)
        co_return std::move(url).error();
    // The address is judged before the opener is involved; a refusal goes back to the page as the
    // command's error.
    auto target = open_external_target(*url);
    if (!target)
        co_return std::move(target).error();
    auto opening = host::open_address(call.app(), std::move(*target));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::move(opened).error();
    co_return Json(nullptr);
}

boost::asio::awaitable<Result<Json>> open_site_command(host::Call& call)
{
    auto path = call.arg<std::string>("path");
    if (!path)
        co_return std::move(path).error();
    // The page supplies only a path, and the target is built from it and the program's own site
    // address. As in open_external_command, success is answered only after the opener has
    // reported.
    auto target = open_site_target(call.app().state<site::Api>().site(), *path);
    if (!target)
        co_return std::move(target).error();
    auto opening = host::open_address(call.app(), std::move(*target));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::move(opened).error();
    co_return Json(nullptr);
}

}  // namespace

void register_window_commands(host::Dispatcher& dispatcher)
{
    // These names are what the page calls, so renaming one here breaks its callers. Plain
    // functions go through add_sync, and the two coroutines that wait for the opener need
    // add_async.
    dispatcher.add_sync("ui_ready", ui_ready);
    dispatcher.add_sync("quick_toggle", quick_toggle);
    dispatcher.add_sync("quick_hide", quick_hide);
    dispatcher.add_sync("quick_resize", quick_resize);
    dispatcher.add_sync("open_in_main", open_in_main);
    dispatcher.add_sync("app_info", app_info);
    dispatcher.add_sync("app_prefs", app_prefs);
    dispatcher.add_sync("test_log", test_log);
    dispatcher.add_async("open_external", open_external_command);
    dispatcher.add_async("open_site", open_site_command);
}

}  // namespace kavra::app
