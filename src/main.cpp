// The Kavra program: start-up, the window event loop and the exit clean-up.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/app_config.hpp"
#include "app/commands.hpp"
#include "host/dispatcher.hpp"
#include "app/instance_links.hpp"
#include "host/js_literal.hpp"
#include "app/setup.hpp"
#include "app/setup_hook.hpp"
#include "host/shell_services.hpp"
#include "app/startup.hpp"
#include "app/web_host.hpp"
#include "app/windows.hpp"
#include "core/child_process_record.hpp"
#include "core/home.hpp"
#include "core/open_file_limit.hpp"
#include "core/runtime.hpp"
#include "docs/pdf_text.hpp"
#include "platform/autostart.hpp"
#include "platform/deep_link.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/download_handler.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/keep_awake.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/shortcut.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "site/webview_downloads.hpp"
#include "site/api.hpp"

namespace {

using namespace kavra;

// The main thread is the window loop's; work posted before the shell exists would be lost,
// but nothing posts until the setup hook runs.
class ShellMainThread final : public host::MainThread {
public:
    void attach(std::shared_ptr<platform::DesktopShell> shell) { shell_ = std::move(shell); }
    void post(std::function<void()> work) override
    {
        if (auto shell = shell_)
            shell->post(std::move(work));
    }

private:
    std::shared_ptr<platform::DesktopShell> shell_;
};

std::filesystem::path window_state_file()
{
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        base = config;
    else if (auto profile = user_profile_dir())
        base = *profile / ".config";
    else
        return {};
    return base / host::app_identifier / ".window-state.json";
}

std::string web_user_agent()
{
    return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Kavra/" +
           std::string(host::app_version);
}

int run_app(const std::vector<std::string>& args)
{
    auto site = site::parse_site_address(site::configured_site_address());
    if (!site)
        host::fatal("адрес сайта");
    Timing timing = Timing::defaults();
    auto marker = app::consume_relaunch_marker(relaunch_marker_path(), std::chrono::system_clock::now(),
                                               timing.relaunch_marker_max_age);
    app::StartFlags flags = app::make_start_flags(args, marker);
    host::AppConfig config = app::build_app_config();

    // The instance is taken before the display is opened, so a start that only hands its
    // arguments over never connects to the X server.
    // One instance per home folder: a start with another KAVRA_HOME is a program of its own.
    std::shared_ptr<platform::SingleInstance> single =
        platform::make_single_instance(host::app_identifier, app::resolve_home().dir);
    std::error_code cwd_error;
    auto role = single->acquire(args, std::filesystem::current_path(cwd_error).string());
    if (!role) {
        std::fprintf(stderr, "%s\n", role.error().message.c_str());
        return 1;
    }
    if (*role == platform::InstanceRole::forwarded)
        return 0;
    // What a killed run left running is ended before anything starts new children.
    process::start_child_record(app::resolve_home().dir / "children");
    if (auto display = platform::init_display(); !display)
        host::fatal("запуск приложения: " + display.error().message);

    Runtime runtime;
    auto main_thread = std::make_shared<ShellMainThread>();
    host::App application(runtime, main_thread, timing);
    app::register_first_states(application, config, *site);
    host::Dispatcher dispatcher(application);
    app::register_commands(dispatcher);

    KavraHome home = app::resolve_home();
    platform::ShellSettings settings;
    settings.data_dir = home.dir / "webview";
    settings.window_state_file = window_state_file();
    settings.user_agent = web_user_agent();
    // Pages get the user's home folder, as a desktop shell's homeDir() does.
    settings.home_dir = user_profile_dir().value_or(home.dir).string();
    settings.js_literal = host::js_string_literal_of_json;
#ifndef NDEBUG
    settings.developer_extras = true;
#endif
    auto shell = platform::make_desktop_shell(app::make_web_host(application, dispatcher), settings);
    if (!shell)
        host::fatal("запуск приложения: " + shell.error().message);
    // The web process takes longest to start; it starts now, while the stores load.
    (*shell)->preload(app::main_window_spec());
    main_thread->attach(*shell);
    application.add_event_sink(app::make_view_event_sink(*shell));
    (*shell)->quit_on_termination_signals();

    host::DesktopFacilities facilities;
    facilities.windows = *shell;
    facilities.tray = platform::make_tray_builder();
    facilities.shortcuts = platform::make_shortcut_registrar();
    facilities.deep_links = platform::make_deep_links(args, config.url_schemes, host::app_identifier);
    facilities.notifier = platform::make_notifier();
    // The desktop entry is named after the application id, as its notifications name it.
    facilities.autostart = platform::make_autostart(std::string(host::app_identifier) + ".desktop");
    facilities.opener = platform::make_opener();
    facilities.sleep = platform::make_sleep_inhibitor();
    facilities.downloads = site::make_webview_downloads(application);
    facilities.focus = (*shell)->window_focus();
    facilities.dialogs = platform::make_file_dialogs(
        [main_thread](std::function<void()> work) { main_thread->post(std::move(work)); });
    facilities.quit = [shell = std::weak_ptr<platform::DesktopShell>(*shell)] {
        if (auto held = shell.lock())
            held->quit();
    };
    if (auto ready = app::setup_app(application, flags, std::move(facilities)); !ready)
        host::fatal("запуск приложения: " + ready.error().message);
    app::serve_second_starts(application, *single);

    (*shell)->run();

    // Commands still running are cancelled first, so their own cleanup (a git run's kill, a
    // remote command's far side) runs while the runtime still does.
    dispatcher.cancel_running(timing.exit_command_wait);
    app::on_exit(application);
    // A job of the blocking pool cannot be interrupted; one that still runs after this bound
    // (a system call that hangs) must not hold the exit. Every store is written through a
    // temporary file and a rename, so leaving without it tears no file.
    if (!app::stop_runtime_within(runtime, timing.exit_runtime_wait)) {
        process::end_recorded_children();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    process::end_recorded_children();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The PDF extractor child is this same executable: it must start before GTK, the runtime
    // or the single-instance check, and never reach them.
    if (auto extracted = kavra::docs::run_pdf_text_mode(argc, argv))
        return *extracted;
    ::signal(SIGPIPE, SIG_IGN);
    kavra::raise_open_file_limit();
    std::vector<std::string> args(argv, argv + argc);
    return run_app(args);
}
