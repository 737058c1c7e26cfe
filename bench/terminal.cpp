// 200 MB of `base64 /dev/urandom | head -c 200M` through a terminal: the pseudo-terminal, its
// reader thread and a channel that records what it is sent, against the same command under
// util-linux `script -qc … /dev/null` writing to /dev/null, from one run: aim at most 1.5x wall
// time. Also reported: the number of "data" messages and the largest one.
// A smoke run prints 1 MB.

#include "app/channel.hpp"
#include "workspace/terminals.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

extern char** environ;

namespace kavra::bench::terminal {

const std::string command =
    full_or_smoke<std::string>("base64 /dev/urandom | head -c 200M", "base64 /dev/urandom | head -c 1M");

// Counts what the terminal sends, as a window's bridge would receive it.
class CountingTransport final : public kavra::app::ChannelTransport {
public:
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
        auto transport = std::make_shared<CountingTransport>();
        const kavra::app::Channel channel("bench", transport);

        const auto start = Clock::now();
        auto opened = terminals.open(launch, {200, 50}, [channel](const std::string& text) { return channel.send_text(text); });
        if (!opened)
            std::abort();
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

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("TerminalThroughput", TerminalThroughput)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::terminal
