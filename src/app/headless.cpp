#include "app/headless.hpp"

#include <malloc.h>

#include <cstdio>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "app/commands.hpp"
#include "host/dispatcher.hpp"
#include "app/setup.hpp"
#include "core/home.hpp"
#include "site/api.hpp"

namespace kavra::app {

HeadlessCore::HeadlessCore(std::shared_ptr<host::MainThread> main_thread, HeadlessOptions options)
{
    // Blocks of 1 MiB and more get pages of their own, given back to the system when freed,
    // and the main heap gives back free space above 2 MiB at its top. glibc's defaults rise
    // with each large block freed, after which a chat's long answer, read and written on
    // whichever thread runs it, stays parked in that thread's arena: one such chat reopened 30
    // times kept about 1 GB resident. Fixed values end that rise; they are set before the
    // runtime's threads exist.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
    auto site = site::parse_site_address(site::configured_site_address());
    if (!site)
        host::fatal(site.error().message);

    auto marker = consume_relaunch_marker(relaunch_marker_path(), std::chrono::system_clock::now(),
                                          options.timing.relaunch_marker_max_age);
    flags_ = make_start_flags(options.args, marker);

    host::AppConfig config = build_app_config();

    runtime_ = std::make_unique<Runtime>(options.threads);
    app_ = std::make_unique<host::App>(*runtime_, std::move(main_thread), options.timing);
    register_first_states(*app_, config, *site);
    dispatcher_ = std::make_unique<host::Dispatcher>(*app_);
    register_commands(*dispatcher_);
    setup_core(*app_, flags_, options.automations_scheduler);
}

HeadlessCore::~HeadlessCore()
{
    dispatcher_->cancel_running(app_->timing().exit_command_wait);
    on_exit(*app_);
    runtime_->stop();
}

}  // namespace kavra::app
