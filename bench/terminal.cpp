// Two runs of the terminal path.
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
#include <string>
#include <thread>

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

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TerminalThroughput", TerminalThroughput)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TerminalFlood", TerminalFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::terminal
