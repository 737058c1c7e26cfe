#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async_lock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/timing.hpp"

namespace kavra {
class Runtime;
}

namespace kavra::process {
class ChildProcess;
}

// The agent's one headless browser for the whole program: found on PATH, started with a
// private profile in the home folder's "browser" folder, driven over its DevTools connection,
// one tab per chat, dropped when it dies, closed after a spell without use and at exit.
namespace kavra::browser {

class CdpConnection;

// The DevTools target of a chat's page and the session attached to it.
struct BrowserTab {
    std::string target_id;
    std::string session_id;
};

// The running browser and its connection. Destroying it kills the browser's process group
// and ends both connection tasks.
struct LiveBrowser {
    LiveBrowser();
    ~LiveBrowser();
    LiveBrowser(LiveBrowser&&) noexcept;
    LiveBrowser& operator=(LiveBrowser&&) noexcept;

    std::unique_ptr<process::ChildProcess> child;
    std::unique_ptr<CdpConnection> connection;
    std::map<std::string, BrowserTab> tabs;  // by chat key
    std::uint64_t shots = 0;                 // page screenshots saved by this browser

    // One DevTools command (see `CdpConnection::call`).
    boost::asio::awaitable<Result<Json>> call(std::string method, Json params,
                                              std::optional<std::string> session_id = std::nullopt);
};

// The state object. Shared by the setup code and the agent runs; the idle watch holds it
// weakly. All browser work happens under `acquire`, one holder at a time: a tool call for its
// whole action, or `close`.
class Browser {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `dir` is the home folder's "browser" folder; nothing is touched on disk here. `runtime`
    // (whose blocking pool writes the screenshots) outlives the object.
    Browser(std::filesystem::path dir, Timing timing, Runtime& runtime, Clock clock = {});
    // Removes the page screenshots this process saved.
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path profile_dir() const { return dir_ / "profile"; }
    const Timing& timing() const { return timing_; }

    // The browser's last use (a monotonic instant); `touch` sets it to now.
    void touch();
    std::chrono::steady_clock::time_point last_used() const;
    std::chrono::steady_clock::time_point now() const;

    // The lock and what it guards. `live` may be used only while the returned hold lives.
    boost::asio::awaitable<AsyncLock::Held> acquire();
    std::optional<LiveBrowser>& live() { return live_; }

    // With the lock held: drops a stored browser whose process has exited or whose
    // connection can carry no more commands.
    void drop_if_dead();
    // With the lock held and no live browser: finds, starts and connects a browser. The
    // launch texts of the agent's browser on failure; nothing is left running then.
    boost::asio::awaitable<Result<void>> launch();
    // With the lock held and a live browser: the chat's tab session, made on first use.
    boost::asio::awaitable<Result<std::string>> chat_tab(const std::string& chat_key);

    // Closes a live browser (asks it to close, then kills its group and waits for it, both
    // bounded) and forgets it. Never fails.
    boost::asio::awaitable<void> close();

    // Saves a page screenshot as `shots/<name>` (the name ends in "-<pid>-<n>.png") on the
    // blocking pool through the atomic writer; the path on success, the system's error text
    // otherwise. Screenshots live for the program's run: the first save of the object removes
    // those of runs that have ended (a name whose process is gone), and the destructor this
    // process's own. Any thread; cancellable while the write still waits for a pool thread.
    boost::asio::awaitable<Result<std::filesystem::path>> save_shot(std::string name, std::string png);

    // How many times the idle watch has looked at the clock (tests wait on it).
    std::uint64_t idle_checks() const { return idle_checks_.load(); }
    void note_idle_check() { idle_checks_.fetch_add(1); }

private:
    std::filesystem::path dir_;
    Timing timing_;
    Runtime& runtime_;
    Clock clock_;
    std::atomic<bool> shots_swept_{false};
    AsyncLock lock_;
    std::optional<LiveBrowser> live_;
    mutable std::mutex last_used_mutex_;
    std::chrono::steady_clock::time_point last_used_;
    std::atomic<std::uint64_t> idle_checks_{0};
};

// Runs until the browser is gone: every idle tick, closes the browser when it has not been
// used for longer than the idle limit. The close does not count as a use, so an idle program
// closes (nothing) each tick.
boost::asio::awaitable<void> browser_idle_watch(std::weak_ptr<Browser> browser);

// The first executable regular file in PATH's absolute folders among the Chromium-family
// browsers (an empty or relative entry is passed over), or "не найден браузер: установите
// Google Chrome, Microsoft Edge, Brave или Яндекс Браузер".
Result<std::filesystem::path> find_browser_executable();

// The browser's command line after the program name, in order.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile, bool as_root);

}  // namespace kavra::browser
