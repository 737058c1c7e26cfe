// Three runs of the terminal path.
//
// TerminalThroughput: 200 MB of `base64 /dev/urandom | head -c 200M` through a terminal: the
// pseudo-terminal, its reader thread and a channel that records what it is sent and acknowledges
// it at once, against the same command under util-linux `script -qc … /dev/null` writing to
// /dev/null, from one run: aim at most 1.5x wall time. Also reported: the number of "data"
// messages and the largest one. A smoke run prints 1 MB.
//
// TerminalFlood: `yes` in a terminal opened through the real dispatcher for 5 s (0.3 s in a smoke
// run), its messages passed through the main thread to a page that writes 5 MB/s (the low end of
// the 5-35 MB/s xterm.js manages, below what `yes` puts through a pseudo-terminal here, so the
// page is the slower side) and acknowledges every 64 KiB, while a simple UI command (`app_info`)
// is posted to the main thread every 10 ms. Reported: the output shown, the most output the page
// had unacknowledged and the main thread undelivered, the peak growth of the process's RSS and
// PSS over the run (aim: PSS under 50 MB) and the slowest answer of the UI command (aim: under
// 200 ms).
//
// TerminalPageFlood: the same flood in the real program and its real page: the program
// (KAVRA_PROGRAM, else the kavra beside this build's bench folder) starts on a home folder of its
// own, the terminal panel is opened with Ctrl+J, `yes` is typed into it and runs for 60 s
// (KAVRA_BENCH_FLOOD_SECONDS to choose; 2 s in a smoke run), then Ctrl+C stops it. Reported: the
// RSS and PSS of the program's web processes (WebKit's, where the page and xterm.js run) at the
// start, at their peak during the flood and 30 s after its end (2 s in a smoke run). Aim: at most
// 100 MB of growth during the flood, and back within 50 MB of the start 30 s after it. Needs a
// display (run under xvfb-run -a -s "-screen 0 1600x1000x24") and xdotool; without either it
// says so and measures nothing.

#include "host/call.hpp"
#include "host/channel.hpp"
#include "host/dispatcher.hpp"
#include "app/headless.hpp"
#include "host/main_queue.hpp"
#include "core/json.hpp"
#include "workspace/terminals.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavra::bench::terminal {

const std::string command =
    full_or_smoke<std::string>("base64 /dev/urandom | head -c 200M", "base64 /dev/urandom | head -c 1M");

// Counts what the terminal sends, as a window's bridge would receive it, and acknowledges all of
// it at once, as a page that keeps up would.
class CountingTransport final : public kavra::host::ChannelTransport {
public:
    explicit CountingTransport(kavra::workspace::Terminals& terminals)
        : terminals_(terminals)
    {
    }
    // Acknowledges what came before the terminal's id was known, and all after as it comes.
    void set_terminal(std::uint32_t id)
    {
        id_ = id;
        acknowledge_all();
    }
    bool send(const std::string& id, const kavra::Json& message) override
    {
        (void)id;
        (void)message;
        return true;
    }
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        (void)id;
        std::lock_guard lock(mutex_);
        if (json_text.find("\"type\":\"exit\"") != std::string::npos) {
            ended_ = true;
            changed_.notify_all();
            return true;
        }
        ++messages_;
        largest_ = std::max(largest_, json_text.size());
        bytes_ += json_text.size();
        acknowledge_all();
        return true;
    }
    void wait_for_exit()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
    }
    std::size_t messages() const { return messages_; }
    std::size_t largest() const { return largest_; }
    std::size_t bytes() const { return bytes_; }

private:
    void acknowledge_all()
    {
        if (const std::uint32_t id = id_.load(); id != 0)
            (void)terminals_.acknowledge(id, std::numeric_limits<std::uint64_t>::max());
    }

    kavra::workspace::Terminals& terminals_;
    std::atomic<std::uint32_t> id_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::size_t messages_ = 0;
    std::size_t largest_ = 0;
    std::size_t bytes_ = 0;
};

void TerminalThroughput(benchmark::State& state)
{
    for (auto _ : state) {
        const std::string peer = std::string("script -qc '") + command + "' /dev/null > /dev/null";
        const auto peer_start = Clock::now();
        if (std::system(peer.c_str()) != 0)
            std::abort();
        const double theirs = std::chrono::duration<double>(Clock::now() - peer_start).count();

        kavra::workspace::Terminals terminals;
        kavra::workspace::TerminalLaunch launch;
        launch.program.program = "/bin/sh";
        launch.program.args = {"-c", command};
        launch.program.cwd = std::filesystem::temp_directory_path();
        for (char** entry = environ; entry && *entry; ++entry)
            launch.program.env.emplace_back(*entry);
        auto transport = std::make_shared<CountingTransport>(terminals);
        const kavra::host::Channel channel("bench", transport);

        const auto start = Clock::now();
        auto opened = terminals.open(launch, {200, 50}, [channel](const std::string& text) { return channel.send_text(text); });
        if (!opened)
            std::abort();
        transport->set_terminal(opened->id);
        transport->wait_for_exit();
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        terminals.close_all();

        std::printf("\n%s: script to /dev/null %.0f ms; terminal to a recording channel %.0f ms (%.2fx, aim at most "
                    "1.5x)\n",
                    command.c_str(), theirs * 1e3, ours * 1e3, ours / theirs);
        std::printf("data messages %zu carrying %zu bytes of JSON; largest message %zu bytes\n", transport->messages(),
                    transport->bytes(), transport->largest());
    }
}

// The process's resident and proportional set sizes, in bytes.
struct MemoryUse {
    std::uint64_t rss = 0;
    std::uint64_t pss = 0;
};

std::uint64_t kilobytes_field(const char* file, const std::string& name)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return std::strtoull(line.c_str() + name.size(), nullptr, 10) * 1024;
    return 0;
}

MemoryUse memory_use()
{
    return {kilobytes_field("/proc/self/status", "VmRSS:"), kilobytes_field("/proc/self/smaps_rollup", "Pss:")};
}

// Where a command's answer goes: its text and the time it came. A failure aborts, since no figure
// would mean anything then, unless it is `Failure::ignored` (an acknowledgement that comes after
// the terminal's close).
class NotedAnswer final : public kavra::host::Responder {
public:
    enum class Failure { aborts, ignored };

    explicit NotedAnswer(std::shared_ptr<kavra::host::MainQueue> queue, Failure failure = Failure::aborts)
        : queue_(std::move(queue))
        , failure_(failure)
    {
    }
    void resolve(const kavra::Json& value) override { finish(value.dump()); }
    void resolve_text(std::string json_text) override { finish(std::move(json_text)); }
    void reject(const std::string& message) override
    {
        if (failure_ == Failure::ignored)
            return finish(message);
        std::fprintf(stderr, "command failed: %s\n", message.c_str());
        std::abort();
    }
    std::optional<std::string> text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    Clock::time_point when()
    {
        std::lock_guard lock(mutex_);
        return when_;
    }

private:
    void finish(std::string text)
    {
        {
            std::lock_guard lock(mutex_);
            text_ = std::move(text);
            when_ = Clock::now();
        }
        queue_->notify();
    }
    std::shared_ptr<kavra::host::MainQueue> queue_;
    Failure failure_;
    std::mutex mutex_;
    std::optional<std::string> text_;
    Clock::time_point when_;
};

// The page of the main window as far as a terminal tab goes: its messages reach it through the
// main thread (as the desktop shell delivers them), it writes them at xterm's pace, and it
// acknowledges what it wrote through the main thread, as the bridge's calls arrive there.
class FloodPage final : public kavra::host::ChannelTransport {
public:
    static constexpr double write_bytes_per_second = 5e6;
    static constexpr std::size_t ack_step_bytes = 64 * 1024;

    FloodPage(std::shared_ptr<kavra::host::MainQueue> queue, kavra::host::Dispatcher& dispatcher)
        : queue_(std::move(queue))
        , dispatcher_(dispatcher)
    {
        writer_ = std::thread([this] { write_loop(); });
    }
    ~FloodPage() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }

    bool send(const std::string& id, const kavra::Json& message) override
    {
        return send_text(id, message.dump());
    }
    bool send_text(const std::string& id, const std::string& json_text) override
    {
        (void)id;
        queue_->post([this, json_text] {
            {
                std::lock_guard lock(mutex_);
                inbox_.push_back(json_text);
            }
            changed_.notify_all();
        });
        return true;
    }

    void set_terminal(std::uint32_t id)
    {
        std::lock_guard lock(mutex_);
        id_ = id;
    }
    std::uint64_t written_bytes() const { return written_.load(); }
    std::uint64_t messages() const { return messages_.load(); }

private:
    void write_loop()
    {
        std::size_t unacknowledged = 0;
        Clock::time_point busy_until = Clock::now();
        while (true) {
            std::string text;
            std::uint32_t id = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !inbox_.empty(); });
                if (stopping_)
                    return;
                text = std::move(inbox_.front());
                inbox_.pop_front();
                id = id_;
            }
            auto message = kavra::parse_json(text);
            if (!message || message->value("type", "") != "data")
                continue;
            const std::size_t bytes = message->value("data", "").size();
            // Paced by a clock of its own rather than a sleep per message, whose overshoot would
            // slow the page far below its pace with small messages.
            const auto now = Clock::now();
            busy_until = std::max(busy_until, now)
                         + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(bytes) / write_bytes_per_second));
            if (busy_until - now > std::chrono::milliseconds(1))
                std::this_thread::sleep_until(busy_until);
            written_ += bytes;
            ++messages_;
            unacknowledged += bytes;
            if (id != 0 && unacknowledged >= ack_step_bytes) {
                acknowledge(id, unacknowledged);
                unacknowledged = 0;
            }
        }
    }

    void acknowledge(std::uint32_t id, std::size_t bytes)
    {
        queue_->post([this, id, bytes] {
            kavra::host::Invocation invocation;
            invocation.command = "term_ack";
            invocation.args = kavra::Json{{"id", id}, {"bytes", bytes}};
            invocation.responder = std::make_shared<NotedAnswer>(queue_, NotedAnswer::Failure::ignored);
            dispatcher_.invoke(std::move(invocation));
        });
    }

    std::shared_ptr<kavra::host::MainQueue> queue_;
    kavra::host::Dispatcher& dispatcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> inbox_;
    std::uint32_t id_ = 0;
    bool stopping_ = false;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> messages_{0};
    std::thread writer_;
};

void TerminalFlood(benchmark::State& state)
{
    const auto duration = full_or_smoke(std::chrono::milliseconds(5000), std::chrono::milliseconds(300));
    for (auto _ : state) {
        const std::filesystem::path home = scratch_folder("kavra-bench-terminal");
        ::setenv("KAVRA_HOME", home.c_str(), 1);
        auto queue = std::make_shared<kavra::host::MainQueue>();
        kavra::app::HeadlessOptions options;
        options.args = {"kavra"};
        auto core = std::make_unique<kavra::app::HeadlessCore>(queue, options);
        auto page = std::make_shared<FloodPage>(queue, core->dispatcher());

        // Calls a command on the main thread (this one) and pumps until it answers.
        const auto call = [&](const std::string& command, kavra::Json args) {
            auto answer = std::make_shared<NotedAnswer>(queue);
            kavra::host::Invocation invocation;
            invocation.command = command;
            invocation.args = std::move(args);
            invocation.channels = page;
            invocation.responder = answer;
            core->dispatcher().invoke(std::move(invocation));
            while (!answer->text())
                queue->pump(std::chrono::milliseconds(10));
            return *answer->text();
        };
        call("app_info", kavra::Json::object());
        const MemoryUse before = memory_use();

        auto opened = kavra::parse_json(call("term_open", kavra::Json{{"cwd", nullptr},
                                                                      {"cols", 120},
                                                                      {"rows", 40},
                                                                      {"onEvent", {{kavra::host::channel_marker_key, "flood"}}}}));
        if (!opened)
            std::abort();
        const auto id = (*opened)["id"].get<std::uint32_t>();
        page->set_terminal(id);
        call("term_write", kavra::Json{{"id", id}, {"data", "yes\n"}});

        // The UI: a simple command posted to the main thread every 10 ms, and the memory read
        // meanwhile.
        std::atomic<bool> running{true};
        std::atomic<std::int64_t> slowest_us{0};
        MemoryUse peak = before;
        kavra::workspace::TerminalOutputFlow most_held;
        auto& terminals = core->app().state<kavra::workspace::Terminals>();
        std::thread ui([&] {
            while (running.load()) {
                auto answer = std::make_shared<NotedAnswer>(queue);
                const auto asked = Clock::now();
                queue->post([&core, answer] {
                    kavra::host::Invocation invocation;
                    invocation.command = "app_info";
                    invocation.responder = answer;
                    core->dispatcher().invoke(std::move(invocation));
                });
                while (running.load() && !answer->text()) {
                    const MemoryUse now = memory_use();
                    peak.rss = std::max(peak.rss, now.rss);
                    peak.pss = std::max(peak.pss, now.pss);
                    if (const auto flow = terminals.output_flow(id)) {
                        most_held.unacknowledged_bytes = std::max(most_held.unacknowledged_bytes, flow->unacknowledged_bytes);
                        most_held.undelivered_bytes = std::max(most_held.undelivered_bytes, flow->undelivered_bytes);
                        most_held.paused = most_held.paused || flow->paused;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (answer->text()) {
                    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(answer->when() - asked);
                    slowest_us = std::max<std::int64_t>(slowest_us.load(), waited.count());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto start = Clock::now();
        while (Clock::now() - start < duration)
            queue->pump(std::chrono::milliseconds(10));
        running = false;
        ui.join();
        const double seconds = seconds_since(start);
        const std::uint64_t shown = page->written_bytes();
        const std::uint64_t messages = page->messages();
        call("term_close", kavra::Json{{"id", id}});
        page.reset();
        core.reset();
        std::filesystem::remove_all(home);

        const double mb = 1024.0 * 1024.0;
        std::printf("\nyes for %.1f s through the dispatcher to a page writing %.0f MB/s: %.1f MB shown (%.1f MB/s) in "
                    "%llu messages\n",
                    seconds, FloodPage::write_bytes_per_second / 1e6, static_cast<double>(shown) / 1e6,
                    static_cast<double>(shown) / 1e6 / seconds, static_cast<unsigned long long>(messages));
        std::printf("most held: %zu KiB unacknowledged by the page, %zu KiB undelivered by the main thread%s\n",
                    most_held.unacknowledged_bytes / 1024, most_held.undelivered_bytes / 1024,
                    most_held.paused ? " (reading paused)" : "");
        std::printf("peak growth: RSS %.1f MB, PSS %.1f MB (aim: PSS under 50 MB); slowest app_info answer %.1f ms "
                    "(aim: under 200 ms)\n",
                    static_cast<double>(peak.rss - std::min(peak.rss, before.rss)) / mb,
                    static_cast<double>(peak.pss - std::min(peak.pss, before.pss)) / mb,
                    static_cast<double>(slowest_us.load()) / 1e3);
        state.counters["pss_growth_mb"] = static_cast<double>(peak.pss - std::min(peak.pss, before.pss)) / mb;
        state.counters["slowest_ui_ms"] = static_cast<double>(slowest_us.load()) / 1e3;
    }
}

// The flood in the real program: its page receives the output through the desktop shell's
// bridge and draws it with xterm.js, and its web processes' memory is what is measured.
namespace page_flood {

namespace fs = std::filesystem;

struct WebMemory {
    std::uint64_t rss_kb = 0;
    std::uint64_t pss_kb = 0;
    std::size_t processes = 0;
};

std::string read_line_of(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The pids below `root` (itself excluded), by the parent field of /proc/<pid>/stat.
std::vector<pid_t> descendants(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || pid <= 0)
                continue;
            const std::string stat = read_line_of(fs::path("/proc") / entry->d_name / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long parent = 0;
            rest >> state >> parent;
            parent_of.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
        }
        ::closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : parent_of)
            if (parent == tree[i])
                tree.push_back(pid);
    tree.erase(tree.begin());
    return tree;
}

std::string command_name(pid_t pid)
{
    return read_line_of(fs::path("/proc") / std::to_string(pid) / "comm");
}

bool runs_below(pid_t root, const std::string& name)
{
    for (const pid_t pid : descendants(root))
        if (command_name(pid) == name)
            return true;
    return false;
}

// RSS and PSS summed over the WebKit web processes below the program (the kernel cuts their
// command name to 15 characters).
WebMemory web_memory(pid_t program)
{
    WebMemory out;
    for (const pid_t pid : descendants(program)) {
        if (command_name(pid).rfind("WebKitWebProces", 0) != 0)
            continue;
        std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
        std::string line;
        bool counted = false;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            std::uint64_t kb = 0;
            if (!(fields >> name >> kb))
                continue;
            if (name == "Rss:")
                out.rss_kb += kb;
            else if (name == "Pss:")
                out.pss_kb += kb;
            counted = true;
        }
        if (counted)
            ++out.processes;
    }
    return out;
}

std::string shell_quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command through the shell; its standard output.
std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char block[4096];
        while (const std::size_t got = std::fread(block, 1, sizeof block, pipe))
            out.append(block, got);
        ::pclose(pipe);
    }
    return out;
}

template<typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds bound)
{
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::string default_program()
{
    auto beside = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kavra";
    return fs::exists(beside) ? beside.string() : std::string();
}

// The program on a home folder of its own, stopped when this goes.
class Program {
public:
    Program(const std::string& path, const fs::path& home, const std::vector<std::string>& own_env)
    {
        for (const auto& item : own_env)
            env_text_.push_back(item);
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string item = *entry;
            const auto overridden = std::any_of(own_env.begin(), own_env.end(), [&](const std::string& mine) {
                return item.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
            });
            if (!overridden)
                env_text_.push_back(item);
        }
        std::vector<char*> env;
        for (auto& item : env_text_)
            env.push_back(item.data());
        env.push_back(nullptr);
        std::string program = path;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string log = (home / "program.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // The program ends its terminals and WebKit's processes on its way out; a hang is cut short.
        if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    std::vector<std::string> env_text_;
    pid_t pid_ = 0;
};

void print_memory(const char* when, const WebMemory& memory)
{
    std::printf("  %-28s RSS %7.1f MB  PSS %7.1f MB  (%zu web process%s)\n", when, memory.rss_kb / 1024.0,
                memory.pss_kb / 1024.0, memory.processes, memory.processes == 1 ? "" : "es");
}

double megabytes_above(std::uint64_t kb, std::uint64_t base_kb)
{
    return (static_cast<double>(kb) - static_cast<double>(base_kb)) / 1024.0;
}

std::chrono::seconds flood_duration()
{
    if (const char* chosen = std::getenv("KAVRA_BENCH_FLOOD_SECONDS"); chosen && *chosen && !smoke_run())
        return std::chrono::seconds(std::max(1L, std::strtol(chosen, nullptr, 10)));
    return full_or_smoke(std::chrono::seconds(60), std::chrono::seconds(2));
}

}  // namespace page_flood

void TerminalPageFlood(benchmark::State& state)
{
    using namespace page_flood;
    for (auto _ : state) {
        std::string program_path = default_program();
        if (const char* chosen = std::getenv("KAVRA_PROGRAM"); chosen && *chosen)
            program_path = chosen;
        if (program_path.empty() || !std::getenv("DISPLAY") || command_output("command -v xdotool").empty()) {
            std::printf("\nthe real page's flood needs a display, xdotool and the program (KAVRA_PROGRAM): not measured\n");
            continue;
        }
        const fs::path folder = scratch_folder("kavra-bench-terminal-page");
        const fs::path home = folder / "home";
        std::vector<std::string> own_env;
        for (const auto& [name, path] : std::vector<std::pair<std::string, fs::path>>{
                 {"HOME", home},
                 {"XDG_CONFIG_HOME", home / ".config"},
                 {"XDG_DATA_HOME", home / ".local" / "share"},
                 {"XDG_CACHE_HOME", home / ".cache"},
                 {"XDG_RUNTIME_DIR", home / "runtime"},
                 {"KAVRA_HOME", home / ".kavra"}}) {
            fs::create_directories(path);
            own_env.push_back(name + "=" + path.string());
        }
        ::chmod((home / "runtime").c_str(), 0700);
        // The terminal's shell: one without this machine's start-up files.
        own_env.push_back("SHELL=/bin/sh");
        // A provider, so the main window shows the chat with its terminal panel; it is never called.
        {
            std::ofstream seed(folder / "seed.jsonl");
            seed << Json{{"id", 1},
                         {"cmd", "settings_set"},
                         {"args", {{"patch", {{"theme", "light"}, {"shortcut", false}}}}}}
                        .dump()
                 << "\n"
                 << Json{{"id", 2},
                         {"cmd", "provider_save"},
                         {"args",
                          {{"provider",
                            {{"id", "p1"},
                             {"name", "Local"},
                             {"format", "openai"},
                             {"baseUrl", "http://127.0.0.1:9/v1"},
                             {"models", Json::array({Json{{"id", "bench-model"}}})}}}}}}
                        .dump()
                 << "\n";
        }
        std::string seed_command = "env";
        for (const auto& item : own_env)
            seed_command += " " + shell_quoted(item);
        seed_command += " " + shell_quoted(KAVRA_INVOKE_PATH) + " < " + shell_quoted((folder / "seed.jsonl").string())
                        + " > /dev/null";
        run_shell(seed_command);

        const auto duration = flood_duration();
        const auto after = full_or_smoke(std::chrono::seconds(30), std::chrono::seconds(2));
        std::optional<WebMemory> start_memory, peak, rested;
        std::string failure;
        {
            Program program(program_path, home, own_env);
            std::string window;
            const bool mapped = wait_until(
                [&] {
                    window = command_output("xdotool search --onlyvisible --pid " + std::to_string(program.pid())
                                            + " 2>/dev/null | head -n 1");
                    while (!window.empty() && (window.back() == '\n' || window.back() == '\r'))
                        window.pop_back();
                    return !window.empty() && web_memory(program.pid()).processes > 0;
                },
                std::chrono::seconds(30));
            if (!mapped) {
                failure = "the program showed no window with a page within 30 s";
            } else {
                run_shell("xdotool windowfocus --sync " + window + " 2>/dev/null");
                // The page has loaded once its process stops growing: 2 s within 1%.
                WebMemory last = web_memory(program.pid());
                auto steady_since = Clock::now();
                const auto settle_start = Clock::now();
                while (Clock::now() - steady_since < std::chrono::seconds(2)
                       && Clock::now() - settle_start < std::chrono::seconds(30)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    const WebMemory now = web_memory(program.pid());
                    if (std::abs(static_cast<double>(now.pss_kb) - static_cast<double>(last.pss_kb))
                        > 0.01 * static_cast<double>(last.pss_kb))
                        steady_since = Clock::now();
                    last = now;
                }
                // Ctrl+J opens the panel and its first tab's shell; a press the page missed while
                // it was still starting is repeated.
                bool shell_runs = false;
                for (int press = 0; press < 5 && !shell_runs; ++press) {
                    run_shell("xdotool key --window " + window + " ctrl+j 2>/dev/null");
                    shell_runs = wait_until([&] { return runs_below(program.pid(), "sh"); }, std::chrono::seconds(5));
                }
                // The page takes keys once it has learnt the shell's id, just after the shell starts.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                start_memory = web_memory(program.pid());
                if (shell_runs) {
                    run_shell("xdotool type --delay 40 yes 2>/dev/null; xdotool key Return 2>/dev/null");
                    shell_runs = wait_until([&] { return runs_below(program.pid(), "yes"); }, std::chrono::seconds(10));
                }
                if (!shell_runs) {
                    failure = "the terminal panel did not start `yes`";
                } else {
                    peak = start_memory;
                    const auto flood_start = Clock::now();
                    while (Clock::now() - flood_start < duration) {
                        const WebMemory now = web_memory(program.pid());
                        peak->rss_kb = std::max(peak->rss_kb, now.rss_kb);
                        peak->pss_kb = std::max(peak->pss_kb, now.pss_kb);
                        std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    }
                    bool stopped = false;
                    for (int press = 0; press < 5 && !stopped; ++press) {
                        run_shell("xdotool key ctrl+c 2>/dev/null");
                        stopped = wait_until([&] { return !runs_below(program.pid(), "yes"); }, std::chrono::seconds(3));
                    }
                    if (!stopped) {
                        failure = "Ctrl+C did not stop `yes`";
                    } else {
                        const auto end = Clock::now();
                        while (Clock::now() - end < after) {
                            const WebMemory now = web_memory(program.pid());
                            peak->rss_kb = std::max(peak->rss_kb, now.rss_kb);
                            peak->pss_kb = std::max(peak->pss_kb, now.pss_kb);
                            std::this_thread::sleep_for(std::chrono::milliseconds(250));
                        }
                        rested = web_memory(program.pid());
                    }
                }
            }
        }
        if (!failure.empty() || !start_memory || !peak || !rested) {
            std::printf("\nthe real page's flood could not be measured: %s; the program's output: %s\n",
                        failure.c_str(), (home / "program.log").c_str());
            // A smoke run only shows that the benchmark starts and ends; a display without a
            // window manager or a slow start there is no failure of the program.
            if (!smoke_run())
                state.SkipWithError("not measured");
            continue;
        }
        std::printf("\nyes for %lld s in the real program's terminal panel, web processes' memory:\n",
                    static_cast<long long>(duration.count()));
        print_memory("at the start", *start_memory);
        print_memory("peak during the flood", *peak);
        print_memory(("after " + std::to_string(after.count()) + " s at rest").c_str(), *rested);
        std::printf("growth during the flood: RSS %.1f MB, PSS %.1f MB (aim: at most 100 MB); %lld s after it: RSS "
                    "%.1f MB, PSS %.1f MB above the start (aim: at most 50 MB)\n",
                    megabytes_above(peak->rss_kb, start_memory->rss_kb), megabytes_above(peak->pss_kb, start_memory->pss_kb),
                    static_cast<long long>(after.count()), megabytes_above(rested->rss_kb, start_memory->rss_kb),
                    megabytes_above(rested->pss_kb, start_memory->pss_kb));
        state.counters["web_rss_growth_mb"] = megabytes_above(peak->rss_kb, start_memory->rss_kb);
        state.counters["web_rss_after_mb"] = megabytes_above(rested->rss_kb, start_memory->rss_kb);
        fs::remove_all(folder);
    }
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TerminalThroughput", TerminalThroughput)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TerminalFlood", TerminalFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TerminalPageFlood", TerminalPageFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::terminal
