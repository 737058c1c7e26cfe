/*
 * Turns links and later starts of the program into actions on the main window. Links that arrive
 * while it runs are opened as they come, whereas one found at start-up is stored in the Shell
 * state for the page to collect. Second starts are posted to the main thread before they touch the
 * window.
 */
#include "app/instance_links.hpp"

#include <optional>
#include <utility>

#include "host/app.hpp"
#include "host/shell_state.hpp"
#include "app/windows.hpp"
#include "core/url.hpp"
#include "platform/deep_link.hpp"
#include "site/deep_link.hpp"

namespace kavra::app {

namespace {

platform::DeepLinks* deep_links_of(host::App& app)
{
    auto desktop = app.try_state<host::Desktop>();
    return desktop ? desktop->facilities.deep_links.get() : nullptr;
}

}  // namespace

void on_second_instance(host::App& app, const platform::SecondStart& start)
{
    if (auto links = deep_links_of(app))
        links->second_start(start.args);
    host::show_main_window(app);
}

void on_deep_link_urls(host::App& app, const std::vector<std::string>& urls)
{
    // All texts are parsed before the first link is opened, so a bad entry at the end cannot leave
    // the list half handled.
    std::vector<Url> parsed;
    for (const auto& text : urls) {
        auto url = Url::parse(text);
        if (!url)
            return;
        parsed.push_back(std::move(*url));
    }
    for (const auto& url : parsed) {
        if (auto path = site::parse_deep_link(url))
            host::open_in_main_window(app, *path);
    }
}

void take_start_link(host::App& app)
{
    auto links = deep_links_of(app);
    auto shell = app.try_state<host::Shell>();
    if (!links || !shell)
        return;
    for (const auto& text : links->current()) {
        auto url = Url::parse(text);
        // Unlike on_deep_link_urls, a text that does not parse is passed over and the search goes
        // on.
        if (!url)
            continue;
        if (auto path = site::parse_deep_link(*url)) {
            shell->set_pending_path(std::move(*path));
            return;
        }
    }
}

void serve_second_starts(host::App& app, platform::SingleInstance& instance)
{
    // Both lambdas hold `app` by reference, so it must outlive the serving and the posted tasks.
    instance.serve(app.runtime(), app.timing(), [&app](platform::SecondStart start) {
        app.main_thread().post([&app, start = std::move(start)] { on_second_instance(app, start); });
    });
}

}  // namespace kavra::app
