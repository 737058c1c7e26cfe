/*
 * Covers the two ends of the program's life. At start-up a relaunch marker is used up and merged
 * with the arguments into start flags, the configuration is built on a thread with a larger stack,
 * and the first shared states are placed in the app. The exit, restart and idle checks later look
 * states up with try_state, so they also work when a state was not registered. on_exit needs a
 * running runtime, since the browser is closed there; restart_program calls on_exit itself before
 * it replaces the process image.
 */
#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "agent/agent.hpp"
#include "agent/tools/shell/background_tasks.hpp"
#include "host/power.hpp"
#include "host/app.hpp"
#include "host/app_config.hpp"
#include "background/telegram_events.hpp"
#include "core/json.hpp"
#include "core/own_environment.hpp"
#include "core/runtime.hpp"
#include "llm/llm_runs.hpp"
#include "llm/provider_http.hpp"
#include "site/api.hpp"
#include "site/events.hpp"
#include "site/webview_downloads.hpp"
#include "workspace/terminals.hpp"

namespace kavra::app {

RelaunchMarker consume_relaunch_marker(const std::optional<std::filesystem::path>& path,
                                       std::chrono::system_clock::time_point now,
                                       std::chrono::seconds max_age)
{
    // Every early return below hands back this default, which means an ordinary start.
    RelaunchMarker marker;
    if (!path)
        return marker;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0)
        return marker;  // no file: nothing to delete either
    // The file's time is worked out before the removal below. Seconds and nanoseconds are summed
    // first, then cut to the precision of the system clock so that it compares with `now`.
    auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));

    std::string text;
    // Kept apart from the text because an empty file is not a read error: it goes on with empty
    // text to the JSON check.
    bool read_ok = false;
    {
        std::ifstream in(*path, std::ios::binary);
        if (in) {
            std::ostringstream buffer;
            buffer << in.rdbuf();
            read_ok = !in.bad();
            text = std::move(buffer).str();
        }
    }
    std::error_code ignored;
    // Removed before any check, so that a stale or broken marker is not met again at the next
    // start. The error_code form does not throw, and a failed removal does not stop the marker
    // from being judged.
    std::filesystem::remove(*path, ignored);

    // The age limit is exclusive: with a max_age of 60 s, a marker written 59 s ago counts and one
    // written exactly 60 s ago does not.
    if (written > now || now - written >= max_age || !read_ok)
        return marker;
    // The JSON reader refuses invalid UTF-8, which the marker must not contain either.
    auto json = parse_json(text);
    if (!json)
        return marker;
    // From here the marker counts whatever the JSON holds: `[]` gives used true, hidden false and
    // version "".
    marker.used = true;
    if (json->is_object()) {
        auto hidden = json->find("hidden");
        marker.hidden = hidden != json->end() && hidden->is_boolean() && hidden->get<bool>();
        auto version = json->find("version");
        marker.version = (version != json->end() && version->is_string()) ? version->get<std::string>() : "";
    } else {
        marker.version = "";
    }
    return marker;
}

bool has_hidden_argument(std::span<const std::string> args)
{
    for (const auto& arg : args) {
        if (arg == "--hidden")
            return true;
    }
    return false;
}

StartFlags make_start_flags(std::span<const std::string> args, const RelaunchMarker& marker)
{
    StartFlags flags;
    // Either source is enough to start hidden; the marker's wish matters only when the marker was
    // used.
    flags.hidden = has_hidden_argument(args) || (marker.used && marker.hidden);
    flags.relaunched = marker.used;
    // On an ordinary start the version stays unset, which tells it apart from a relaunch whose
    // version is unknown and therefore "".
    if (marker.used)
        flags.version = marker.version.value_or("");
    return flags;
}

namespace {

// The argument points at the caller's function object. It stays valid because run_with_stack joins
// this thread before it returns.
void* run_thread_body(void* arg)
{
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

// Uses pthreads directly because std::thread has no way to set the stack size. False means that
// `work` never ran, so a caller can tell a failed start from finished work.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread;
    // A refused stack size skips the creation, so `work` does not run on a default stack instead.
    // The attributes are only read during creation and can be destroyed right after it in both
    // cases.
    ok = ok && pthread_create(&thread, &attr, run_thread_body, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (!ok)
        return false;
    // The join makes everything `work` wrote visible to the caller, which is why build_app_config
    // can fill a local variable by reference.
    pthread_join(thread, nullptr);
    return true;
}

host::AppConfig build_app_config()
{
    host::AppConfig config;
    if (!run_with_stack(config_thread_stack_bytes, [&] { config = host::app_context(); }))
        host::fatal("не удалось построить конфигурацию приложения");
    return config;
}

void register_first_states(host::App& app, const host::AppConfig& config, const std::string& site)
{
    auto api = site::Api::create(site, config.version, app.timing());
    if (!api)
        host::fatal("HTTP-клиент");
    // Copied out before the Api is moved into the app; the provider client below then presents the
    // same user agent.
    std::string agent = (*api)->user_agent();
    app.manage(std::move(*api));
    app.manage(std::make_shared<site::Downloads>());
    auto provider_http = llm::ProviderHttp::create(agent, app.timing());
    if (!provider_http)
        host::fatal("HTTP-клиент");
    app.manage(std::move(*provider_http));
    app.manage(std::make_shared<llm::LlmRuns>());
    app.manage(std::make_shared<agent::Agent>());
    app.manage(std::make_shared<workspace::Terminals>(workspace::TerminalTimes::from(app.timing())));
}

void on_exit(host::App& app)
{
    // The shells first: closing hangs each terminal up, so what runs in them ends with them.
    if (auto terminals = app.try_state<workspace::Terminals>())
        terminals->close_all();
    // The Telegram poller always has a long poll in flight: it is dropped, not left behind.
    background::stop_telegram(app);
    // Background commands of the agent: on a remote target nothing local ends with the program.
    agent::shell::stop_all_background_tasks();
    // Without registered steps the exit ends here, with the terminals, the Telegram poller and the
    // background commands already stopped.
    auto steps = app.try_state<ShutdownSteps>();
    if (!steps)
        return;
    if (steps->close_browser) {
        // The coroutine runs on the runtime while this thread blocks in get(), so the call must
        // not come from a runtime thread that is needed to run it. An exception from the coroutine
        // is rethrown by get().
        auto done = asio::co_spawn(app.runtime().executor(), steps->close_browser(), asio::use_future);
        try {
            done.get();
        } catch (const std::exception&) {
            // Closing the browser never fails the exit.
        }
    }
    if (steps->stop_mcp_servers)
        steps->stop_mcp_servers();
    // Last: the stops of far background commands above go over connections of their own, and
    // a terminal's session on a shared connection has ended with the terminal.
    if (steps->close_ssh_connections)
        steps->close_ssh_connections();
}

bool stop_runtime_within(Runtime& runtime, std::chrono::milliseconds wait)
{
    // Shared with the detached thread, which may set the value long after this function has timed
    // out and returned. The runtime is captured by reference only, so it has to stay alive until
    // that thread is done.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    std::thread([&runtime, stopped] {
        runtime.stop();
        stopped->set_value();
    }).detach();
    return done.wait_for(wait) == std::future_status::ready;
}

Result<void> restart_program(host::App& app, const std::filesystem::path& program)
{
    on_exit(app);
    agent::shell::stop_all_background_tasks();
    if (auto power = app.try_state<host::Power>()) {
        // The held lock is passed on to set_awake and let go at the end of this block, before the
        // process image is replaced.
        auto held = power->lock();
        power->set_awake(false, held);
    }
    // Not fflush(nullptr): that also takes stdin's lock, which a thread blocked reading it holds.
    std::fflush(stdout);
    // execve drops the stdio buffers together with the old image, so text not flushed by now would
    // be lost.
    std::fflush(stderr);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // The new program starts from the user's environment and sets its own tuning again.
    std::vector<std::string> env = environment_for_children();
    // These pointers lead into the strings of `env`, so the loop takes each item by reference and
    // `env` must not change before execve. The closing null pointer marks the end of the list.
    std::vector<char*> envp;
    for (auto& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv, envp.data());
    // Reached only on failure, since a successful execve does not return. The clean-up has already
    // happened, so the caller goes on with terminals and background tasks stopped.
    return Error(std::string("execve: ") + std::strerror(errno));
}

// A state that is not registered counts as idle. The checks run one after another, so the answer
// is a snapshot and work may start right after it.
bool nothing_running(host::App& app)
{
    if (auto agent = app.try_state<agent::Agent>(); agent && !agent->live_runs().empty())
        return false;
    if (agent::shell::any_background_task_running())
        return false;
    if (auto api = app.try_state<site::Api>(); api && api->event_streams().count() > 0)
        return false;
    if (auto downloads = app.try_state<site::Downloads>(); downloads && !downloads->empty())
        return false;
    // A listed terminal alone does not block: only an entry with a shell_pid counts as running.
    if (auto terminals = app.try_state<workspace::Terminals>()) {
        for (const auto& terminal : terminals->list())
            if (terminal.shell_pid)
                return false;
    }
    return true;
}

}  // namespace kavra::app
