#include "app/headless.hpp"

#include <cstdio>

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/home.hpp"
#include "site/api.hpp"

namespace kavra::app {

HeadlessCore::HeadlessCore(std::shared_ptr<MainThread> main_thread, HeadlessOptions options)
{
    auto site = site::parse_site_address(site::configured_site_address());
    if (!site)
        fatal(site.error().message);

    auto marker = consume_relaunch_marker(relaunch_marker_path(), std::chrono::system_clock::now(),
                                          options.timing.relaunch_marker_max_age);
    flags_ = make_start_flags(options.args, marker);

    AppConfig config = build_app_config();

    runtime_ = std::make_unique<Runtime>(options.threads);
    app_ = std::make_unique<App>(*runtime_, std::move(main_thread), options.timing);
    register_first_states(*app_, config, *site);
    dispatcher_ = std::make_unique<Dispatcher>(*app_);
    register_commands(*dispatcher_);
    setup_core(*app_, flags_, options.automations_scheduler);
}

HeadlessCore::~HeadlessCore()
{
    on_exit(*app_);
    runtime_->stop();
}

}  // namespace kavra::app
