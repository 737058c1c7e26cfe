/*
 * Installs a recorded release along two paths that share `Pending`: `start_install_now` serves a
 * user's request, and the endless `install_when_idle` works unasked. Either gets hold of a package
 * file, replaces the program on the blocking pool and hands over to `restart_after_install` on the
 * main thread. `install_running` keeps them apart: whoever turns it from false to true owns the
 * install, and `report_install_failure` gives it back when the install fails. The windows follow
 * the stages through `emit_update_state`.
 */
#include "site/update/install.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "host/app.hpp"
#include "host/call.hpp"
#include "host/dispatcher.hpp"
#include "host/desktop.hpp"
#include "core/atomic_file.hpp"
#include "core/home.hpp"
#include "core/runtime.hpp"
#include "platform/notifier.hpp"
#include "site/pending.hpp"
#include "site/update/check.hpp"
#include "site/update/updater.hpp"

namespace kavra::site::update {

namespace asio = boost::asio;

namespace {

using Clock = Pending::Clock;

std::string install_item_text(const std::string& version)
{
    return "Обновить до " + version + " и перезапустить";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// A failed install of `version`: the user can try again from the tray or the sidebar.
void report_install_failure(host::App& app, Pending& pending, const std::string& version, const std::string& text,
                            bool notify)
{
    // Cleared before the menu and the event invite a retry: `start_install_now` returns silently
    // while the flag is set.
    pending.install_running = false;
    set_update_menu_item(app, install_item_text(version));
    emit_update_state(app, Json{{"error", text}, {"state", "error"}, {"version", version}});
    if (notify)
        notify_update(app, "Обновление не установилось", text);
}

// The compact marker the next start reads: whether the main window was hidden, and what was
// installed. Written whole through the atomic writer, so the next start never reads half a
// marker; a marker that cannot be written is only missed.
void write_relaunch_marker(host::App& app, const std::string& version)
{
    auto path = relaunch_marker_path();
    if (!path)
        return;
    auto window = host::find_window(app, "main");
    const bool hidden = !window || !window->visible();
    (void)write_file_atomic(*path, Json{{"hidden", hidden}, {"version", version}}.dump());
}

// Restarts into the installed program on the main thread; an idle install leaves the marker
// first. A restart that fails leaves the new program for the next start and says so.
void restart_after_install(host::App& app, std::string version, bool idle)
{
    // The task may run after the posting coroutine has ended, so it owns its copy of `version` and
    // looks the state up afresh. When the restart works, `install_running` stays set and no other
    // install begins meanwhile.
    app.main_thread().post([&app, version = std::move(version), idle] {
        auto pending = app.try_state<Pending>();
        auto installer = app.try_state<Installer>();
        if (!pending || !installer)
            return;
        // Written before the restart, since the program's own restart does not come back on
        // success.
        if (idle)
            write_relaunch_marker(app, version);
        auto restart = installer->restart();
        auto restarted = restart ? restart(installer->program()) : Result<void>(Error("перезапуск не настроен"));
        if (!restarted)
            report_install_failure(app, *pending, version,
                                   "обновление поставилось, но программа не перезапустилась: "
                                       + restarted.error().message,
                                   !idle);
    });
}

// Installs the staged package and removes it, installed or not: a failed version is not tried
// again from it, and a new try downloads afresh.
asio::awaitable<Result<void>> install_on_pool(host::App& app, const std::filesystem::path& program,
                                              const Release& release, const std::filesystem::path& package)
{
    // The lambda holds references, and so do this coroutine's parameters: the caller has to keep
    // all three values alive until its await is over.
    auto install = [&program, &release, &package] {
        auto installed = install_package(program, release, package);
        remove_staged_package(package);
        return installed;
    };
    co_return co_await run_blocking_result(app.runtime(), install);
}

// Removes a package file that is no longer wanted, on the blocking pool.
asio::awaitable<void> remove_on_pool(host::App& app, const std::filesystem::path& package)
{
    auto removing = [&package] {
        remove_staged_package(package);
        return Result<void>();
    };
    (void)co_await run_blocking_result(app.runtime(), removing);
}

// Expects `install_running` to be already set by `start_install_now`. `release` and `package` are
// taken by value because the coroutine is detached and outlives its starter; without a package it
// downloads one first.
asio::awaitable<void> install_update_now(host::App& app, Release release, std::optional<std::filesystem::path> package)
{
    auto pending = app.try_state<Pending>();
    auto installer = app.try_state<Installer>();
    if (!pending || !installer)
        co_return;
    const std::string version = release.version;
    if (!package) {
        set_update_menu_item(app, "Скачиваю обновление…");
        emit_update_state(app, Json{{"downloaded", 0}, {"state", "downloading"}, {"total", nullptr}, {"version", version}});
        const auto step = app.timing().update_progress_step;
        Clock::time_point last_emit = Clock::now();
        std::uint64_t received = 0;
        PackageProgress progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            received += chunk;
            const Clock::time_point now = Clock::now();
            // Limits the events, not the count: with a step of 200 ms, chunks at 50, 120 and 210
            // ms give one event at 210 ms with the bytes of all three. The chunk that reaches a
            // known total is reported regardless, so the windows see the full size.
            if (now - last_emit < step && !(total && received == *total))
                return;
            last_emit = now;
            emit_update_state(app, Json{{"downloaded", received},
                                        {"state", "downloading"},
                                        {"total", total ? Json(*total) : Json(nullptr)},
                                        {"version", version}});
        };
        auto fetching = fetch_package(app, release, progress);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            report_install_failure(app, *pending, version, fetched.error().message, true);
            co_return;
        }
        package = std::move(*fetched);
    }
    emit_update_state(app, Json{{"state", "installing"}, {"version", version}});
    // A named local, because `install_on_pool` keeps a reference and starts running only at the
    // `co_await` in a later statement, when a temporary would be gone.
    const std::filesystem::path program = installer->program();
    auto installing = install_on_pool(app, program, release, *package);
    auto installed = co_await std::move(installing);
    if (!installed) {
        report_install_failure(app, *pending, version, installed.error().message, true);
        co_return;
    }
    restart_after_install(app, version, false);
}

// The main window away for long enough, then nothing running, each read in turn.
bool left_alone(host::App& app, const Pending& pending, const Installer& installer)
{
    if (pending.focused())
        return false;
    if (Clock::now() - pending.unfocused_since() < app.timing().update_idle_after)
        return false;
    return installer.nothing_running();
}

// Repeats one pass without end: find a release worth installing, get its package ready, wait for a
// quiet moment, install. Every `continue` leads back to the sleep, so no outcome makes the loop
// spin.
asio::awaitable<void> install_when_idle(host::App& app)
{
    std::optional<Clock::time_point> last_download_failure;
    for (;;) {
        co_await sleep_for(app.timing().update_idle_pass);
        auto pending = app.try_state<Pending>();
        auto installer = app.try_state<Installer>();
        if (!pending || !installer || pending->install_running.load())
            continue;
        std::optional<Release> release = pending->known_update();
        // A version whose idle install failed is left until another is recorded; the user's own
        // request does not look at `failed_version`.
        if (!release || pending->failed_version() == release->version)
            continue;
        const std::string version = release->version;
        if (!pending->is_ready(version)) {
            // An immediate install may have taken the package since the pass began; it sets the
            // flag before it takes the package.
            if (pending->install_running.load())
                continue;
            // With a back-off of one hour, a failure 20 minutes ago skips this pass; the time is
            // not tied to a version, so a newer release waits too.
            if (last_download_failure && Clock::now() - *last_download_failure < app.timing().update_download_backoff)
                continue;
            auto downloading = download_package(app, *release);
            auto downloaded = co_await std::move(downloading);
            if (!downloaded) {
                std::fprintf(stderr, "обновление %s: не скачалось в фоне: %s\n", version.c_str(),
                             downloaded.error().message.c_str());
                last_download_failure = Clock::now();
                continue;
            }
            last_download_failure.reset();
            if (auto replaced = pending->set_ready(version, std::move(*downloaded))) {
                auto removing = remove_on_pool(app, *replaced);
                co_await std::move(removing);
            }
            // An immediate install may have begun during the download; "ready" would then
            // overwrite its progress as the last status.
            if (!pending->install_running.load())
                emit_update_state(app, release_payload("ready", *release));
        }
        if (!left_alone(app, *pending, *installer))
            continue;
        // The exchange tests and claims in one step, so of two starters only one goes on. From
        // here a way out that installs nothing must free the flag.
        if (pending->install_running.exchange(true))
            continue;
        // The package may have been taken between the readiness check and the claim; then the next
        // pass starts over.
        std::optional<std::filesystem::path> package = pending->take_ready(version);
        if (!package) {
            pending->install_running = false;
            continue;
        }
        emit_update_state(app, Json{{"state", "installing"}, {"version", version}});
        const std::filesystem::path program = installer->program();
        auto installing = install_on_pool(app, program, *release, *package);
        auto installed = co_await std::move(installing);
        if (!installed) {
            // Keeps later passes from downloading and failing on the same version again. The user
            // did not ask for this install, so only the tray item and the event tell of the
            // failure.
            pending->set_failed_version(version);
            report_install_failure(app, *pending, version, installed.error().message, false);
            continue;
        }
        restart_after_install(app, version, true);
    }
}

Result<Json> update_install(host::Call& call)
{
    start_install_now(call.app());
    return Json(nullptr);
}

}  // namespace

// Gives an empty path when the link cannot be read. Once an install has renamed a new file over
// the running one, Linux shows the link's target with " (deleted)" appended, so this has to be
// read before any install.
std::filesystem::path running_program_path()
{
    std::error_code failed;
    auto path = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::filesystem::path() : path;
}

void start_install_now(host::App& app)
{
    auto pending = app.try_state<Pending>();
    if (!pending)
        return;
    std::optional<Release> release = pending->known_update();
    // The order matters: without a release the flag is not touched, so nothing is left claimed.
    if (!release || pending->install_running.exchange(true))
        return;
    // Taken only after the flag is set, which the idle pass counts on; with no ready package the
    // coroutine gets none and downloads.
    std::optional<std::filesystem::path> package = pending->take_ready(release->version);
    asio::co_spawn(app.runtime().executor(), install_update_now(app, std::move(*release), std::move(package)),
                   asio::detached);
}

void spawn_background_install(host::App& app)
{
    auto pending = app.try_state<Pending>();
    if (!pending || pending->idle_task_started.exchange(true))
        return;
    asio::co_spawn(app.runtime().executor(), install_when_idle(app), asio::detached);
}

void register_install_commands(host::Dispatcher& dispatcher)
{
    dispatcher.add_sync("update_install", update_install);
}

}  // namespace kavra::site::update
