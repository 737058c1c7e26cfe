#include "browser/browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "browser/cdp.hpp"
#include "core/atomic_file.hpp"
#include "core/child_process.hpp"
#include "core/program_lookup.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/within_limit.hpp"

namespace kavra::browser {

using kavra::text::char_count;
using kavra::text::take_chars;
using kavra::text::to_valid_utf8;
using kavra::text::trim;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Whose screenshots a sweep removes.
enum class ShotsOf { ended_runs, this_process };

// The process id in a screenshot's name "<key>-<pid>-<n>.png"; none for any other name.
std::optional<pid_t> shot_process(const std::string& name)
{
    if (!name.ends_with(".png"))
        return std::nullopt;
    const std::string stem = name.substr(0, name.size() - 4);
    const auto number_at = stem.rfind('-');
    if (number_at == std::string::npos || number_at == 0)
        return std::nullopt;
    const auto pid_at = stem.rfind('-', number_at - 1);
    if (pid_at == std::string::npos)
        return std::nullopt;
    const std::string digits = stem.substr(pid_at + 1, number_at - pid_at - 1);
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0)
        return std::nullopt;
    return pid;
}

// Removes the screenshots of `which` from `folder`; anything else there stays. A run that has
// ended is one whose process no longer exists, so a second program beside this one keeps its
// own. Blocking; failures are passed over.
void sweep_shots(const std::filesystem::path& folder, ShotsOf which)
{
    const pid_t own = ::getpid();
    std::error_code failed;
    std::filesystem::directory_iterator entries(folder, failed);
    if (failed)
        return;
    for (const auto& entry : entries) {
        std::error_code kind;
        if (!entry.is_regular_file(kind) || entry.is_symlink(kind))
            continue;
        auto pid = shot_process(entry.path().filename().string());
        if (!pid)
            continue;
        const bool remove = which == ShotsOf::this_process
                                ? *pid == own
                                : *pid != own && ::kill(*pid, 0) != 0 && errno == ESRCH;
        if (remove)
            std::filesystem::remove(entry.path(), failed);
    }
}

constexpr const char* not_found_text = "не найден браузер: установите Google Chrome, Microsoft Edge, Brave или Яндекс Браузер";

// The outcome of one start on the launcher thread.
struct Started {
    Result<std::unique_ptr<process::ChildProcess>> child = Error("браузер не запустился");
};
using StartedSlot = asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Started>)>;

// Starts browsers from one thread that lives as long as the program. The browser's death
// signal fires when the thread that started it ends, so a pool thread that a runtime retires
// would take the browser with it; this thread ends only with the process.
class LauncherThread {
public:
    static LauncherThread& instance()
    {
        // Never destroyed: the thread waits on it until the process ends.
        static LauncherThread* launcher = new LauncherThread();
        return *launcher;
    }

    void submit(std::function<void()> job)
    {
        {
            std::lock_guard held(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    LauncherThread()
    {
        std::thread([this] { run(); }).detach();
    }

    [[noreturn]] void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock held(mutex_);
                wake_.wait(held, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// Starts the spec's program on the launcher thread. The spec's passed descriptors are the
// job's: it closes them once the start is over, so a launch that stops waiting early cannot
// close them under a start still in progress.
asio::awaitable<Result<std::unique_ptr<process::ChildProcess>>> start_on_launcher(process::ProcessSpec spec)
{
    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<StartedSlot>(executor, 1);
    auto started = std::make_shared<Started>();
    LauncherThread::instance().submit([slot, started, spec = std::move(spec)] {
        started->child = process::ChildProcess::start(spec);
        for (const int fd : spec.passed_fds)
            ::close(fd);
        slot->try_send(error_code{}, started);
    });
    auto [failed, outcome] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    if (failed || !outcome)
        co_return Error("браузер не запустился: прервано");
    co_return std::move(outcome->child);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

LiveBrowser::LiveBrowser() = default;
LiveBrowser::~LiveBrowser() = default;
LiveBrowser::LiveBrowser(LiveBrowser&&) noexcept = default;
LiveBrowser& LiveBrowser::operator=(LiveBrowser&&) noexcept = default;

asio::awaitable<Result<Json>> LiveBrowser::call(std::string method, Json params, std::optional<std::string> session_id)
{
    if (!connection)
        co_return Error("браузер закрылся");
    co_return co_await connection->call(std::move(method), std::move(params), std::move(session_id));
}

Browser::Browser(std::filesystem::path dir, Timing timing, Runtime& runtime, Clock clock)
    : dir_(std::move(dir)), timing_(std::move(timing)), runtime_(runtime), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
    last_used_ = clock_();
}

Browser::~Browser()
{
    sweep_shots(dir_ / "shots", ShotsOf::this_process);
}

asio::awaitable<Result<std::filesystem::path>> Browser::save_shot(std::string name, std::string png)
{
    const auto folder = dir_ / "shots";
    const auto path = folder / name;
    const bool sweep = !shots_swept_.exchange(true);
    auto job = [&folder, &path, &png, sweep]() -> Result<std::filesystem::path> {
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        if (made)
            return Error{ErrorCode::io, made.message()};
        if (sweep)
            sweep_shots(folder, ShotsOf::ended_runs);
        // A screenshot lives only for this run, so it is not flushed to the disk.
        AtomicWriteOptions options;
        options.durability = Durability::cached;
        if (auto written = write_file_atomic(path, png, options); !written)
            return written.error();
        return path;
    };
    co_return co_await run_blocking_result(runtime_, job);
}

void Browser::touch()
{
    auto instant = clock_();
    std::lock_guard held(last_used_mutex_);
    last_used_ = instant;
}

std::chrono::steady_clock::time_point Browser::last_used() const
{
    std::lock_guard held(last_used_mutex_);
    return last_used_;
}

std::chrono::steady_clock::time_point Browser::now() const
{
    return clock_();
}

asio::awaitable<AsyncLock::Held> Browser::acquire()
{
    co_return co_await lock_.acquire();
}

void Browser::drop_if_dead()
{
    if (!live_)
        return;
    const bool exited = !live_->child || live_->child->has_exited();
    const bool cut = !live_->connection || live_->connection->closed();
    if (exited || cut)
        live_.reset();
}

Result<std::filesystem::path> find_browser_executable()
{
    static constexpr const char* names[] = {
        "chromium",        "chromium-browser",      "google-chrome-stable", "google-chrome",
        "microsoft-edge-stable", "microsoft-edge", "brave-browser",        "yandex-browser-stable",
    };
    for (const char* name : names) {
        if (auto found = find_program_on_path(name))
            return std::move(*found);
    }
    return Error{ErrorCode::not_found, not_found_text};
}

std::vector<std::string> browser_arguments(const std::filesystem::path& profile, bool as_root)
{
    std::vector<std::string> args = {
        "--user-data-dir=" + profile.string(),
        "--headless=new",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--disable-ipc-flooding-protection",
        "--use-mock-keychain",
        "--password-store=basic",
        "--disable-extensions",
        "--disable-sync",
        "--disable-component-update",
        "--disable-default-apps",
        "--no-service-autorun",
        "--disable-features=Translate,MediaRouter,OptimizationHints",
        "--window-size=1280,900",
        "--lang=ru-RU",
    };
    // Chromium refuses to start as root with its sandbox on; nobody else gets it turned off.
    if (as_root)
        args.emplace_back("--no-sandbox");
    args.emplace_back("--remote-debugging-pipe");
    args.emplace_back("about:blank");
    return args;
}

asio::awaitable<Result<void>> Browser::launch()
{
    auto executable = find_browser_executable();
    if (!executable)
        co_return executable.error();
    const auto profile = profile_dir();
    std::error_code made;
    std::filesystem::create_directories(profile, made);
    if (made)
        co_return Error{ErrorCode::io, made.message()};

    std::optional<std::filesystem::path> log_path;
    if (const char* log = std::getenv("KAVRA_CDP_LOG"); log && *log)
        log_path = std::filesystem::path(log);

    // The DevTools pipe: the browser reads commands from its descriptor 3 and writes replies
    // to 4. Only this program holds the other ends, so no other local process can drive the
    // browser (a DevTools port on loopback would let any of them).
    int to_browser[2] = {-1, -1};
    int from_browser[2] = {-1, -1};
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0) {
        const std::string why = std::error_code(errno, std::system_category()).message();
        for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]})
            if (fd >= 0)
                ::close(fd);
        co_return Error{ErrorCode::io, "браузер не запустился: " + why};
    }

    process::ProcessSpec spec;
    spec.program = executable->string();
    spec.args = browser_arguments(profile, ::geteuid() == 0);
    spec.discard_output = true;
    spec.die_with_parent = true;
    spec.passed_fds = {to_browser[0], from_browser[1]};

    // The browser gets its own ends; the launcher closes ours, which would keep the pipes open
    // after the browser died.
    auto started = co_await start_on_launcher(std::move(spec));
    if (!started) {
        ::close(to_browser[1]);
        ::close(from_browser[0]);
        co_return Error{ErrorCode::io, "браузер не запустился: " + started.error().message};
    }
    std::unique_ptr<process::ChildProcess> child = std::move(started).value();

    auto executor = co_await asio::this_coro::executor;
    auto opened = CdpConnection::open(executor, from_browser[0], to_browser[1], log_path, timing_.browser_reply_wait);
    if (!opened)
        co_return opened.error();  // dropping the child kills it
    std::unique_ptr<CdpConnection> connection = std::move(opened).value();

    // The browser reads its pipe once it is up: its first answer shows that it is, and a
    // browser that ended or never answers fails the launch here rather than a later command.
    Json no_params = Json::object();
    auto asking = connection->call("Browser.getVersion", std::move(no_params));
    auto answered = co_await within_limit(std::move(asking), timing_.browser_port_wait);
    if (!answered)
        co_return Error{ErrorCode::timed_out, "не удалось подключиться к браузеру: браузер не ответил за "
                                                  + seconds_text(timing_.browser_port_wait)
                                                  + " с (Browser.getVersion)"};
    if (!*answered)
        co_return Error{answered->error().code, "не удалось подключиться к браузеру: " + answered->error().message};

    LiveBrowser live;
    live.child = std::move(child);
    live.connection = std::move(connection);
    live_ = std::move(live);
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> Browser::chat_tab(const std::string& chat_key)
{
    if (!live_)
        co_return Error("браузер закрылся");
    if (auto found = live_->tabs.find(chat_key); found != live_->tabs.end())
        co_return found->second.session_id;
    // g++ 12 miscompiles braced temporaries inside co_await: each parameter set is named first.
    Json create_params = {{"url", "about:blank"}};
    auto created = co_await live_->call("Target.createTarget", std::move(create_params));
    if (!created)
        co_return created.error();
    std::string target_id;
    if (created->is_object()) {
        auto id = created->find("targetId");
        if (id != created->end() && id->is_string())
            target_id = id->get<std::string>();
    }
    Json attach_params = {{"flatten", true}, {"targetId", target_id}};
    auto attached = co_await live_->call("Target.attachToTarget", std::move(attach_params));
    if (!attached)
        co_return attached.error();
    const Json* session = nullptr;
    if (attached->is_object()) {
        auto found = attached->find("sessionId");
        if (found != attached->end() && found->is_string())
            session = &*found;
    }
    if (session == nullptr)
        co_return Error("вкладка не открылась");
    std::string session_id = session->get<std::string>();
    static constexpr std::array<const char*, 2> domains = {"Page.enable", "Runtime.enable"};
    for (const char* method : domains) {
        auto enabled = co_await live_->call(method, Json::object(), session_id);
        if (!enabled)
            co_return enabled.error();
    }
    live_->tabs[chat_key] = BrowserTab{std::move(target_id), session_id};
    co_return session_id;
}

asio::awaitable<void> Browser::close()
{
    auto held = co_await acquire();
    if (!live_)
        co_return;
    LiveBrowser live = std::move(*live_);
    live_.reset();
    (void)co_await live.call("Browser.close", Json::object());
    if (live.child && !live.child->has_exited()) {
        process::kill_process_tree(*live.child->slot());
        // Bounded: a process stuck in the kernel is left to the child's own reaping.
        const auto start = std::chrono::steady_clock::now();
        while (!live.child->has_exited() && std::chrono::steady_clock::now() - start < timing_.browser_reply_wait)
            co_await pause(timing_.browser_port_poll);
    }
    if (live.child && live.child->has_exited())
        live.child->reap();
}

asio::awaitable<void> browser_idle_watch(std::weak_ptr<Browser> weak)
{
    auto executor = co_await asio::this_coro::executor;
    std::chrono::steady_clock::duration tick{};
    if (auto browser = weak.lock())
        tick = browser->timing().browser_idle_tick;
    else
        co_return;
    asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(tick);
        auto [stopped] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopped)
            co_return;
        auto browser = weak.lock();
        if (!browser)
            co_return;
        const bool idle = browser->now() - browser->last_used() > browser->timing().browser_idle_limit;
        if (idle)
            co_await browser->close();
        browser->note_idle_check();
    }
}

}  // namespace kavra::browser
