// The remote runner with a large payload: 64 MiB fed through stdin to `cat` on a loopback sshd
// and read back whole by `run_remote`, against bash running the very ssh command line the runner
// starts as `ssh … < file > /dev/null`, measured in the same run. Both sides pay the same
// cipher work in ssh and sshd, so the ratio shows what the runner's feeding and capturing add.
// Aim: at most 1.2x. Wall-clock timing (most work is in other processes); the rounds alternate
// which side goes first so drift in the machine's load falls on both. KAVRA_BENCH_ROUNDS sets
// the rounds (3). A smoke run moves 64 KiB, once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/remote_peer.hpp"
#include "support/temp_dir.hpp"

namespace kavra::bench::remote_bulk {

const std::size_t payload_bytes = full_or_smoke(std::size_t{64} * 1024 * 1024, std::size_t{64} * 1024);
// The marker line comes back ahead of the payload and counts against the cap, so the default
// cap of exactly 64 MiB would refuse this answer.
const std::size_t cap_bytes = payload_bytes + std::size_t{1024} * 1024;

std::string random_payload()
{
    std::mt19937_64 generator(42);
    std::string bytes(payload_bytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

double our_seconds(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target,
                   const std::string& payload)
{
    // The runner takes the input by value; the copy is the caller's, not the runner's.
    std::string input = payload;
    const auto start = bench::Clock::now();
    const auto output = bench::run_remote_now(tools, target, "cat", std::move(input), cap_bytes);
    const double seconds = bench::seconds_since(start);
    if (output.stdout_bytes.size() != payload_bytes) {
        std::fprintf(stderr, "cat gave back %zu bytes\n", output.stdout_bytes.size());
        std::exit(1);
    }
    return seconds;
}

double bash_seconds(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target,
                    const std::filesystem::path& file)
{
    return bench::bash_timed_seconds(bench::quoted_ssh_line(tools, target, "cat") + " <"
                                     + sh_quote(file.string()) + " >/dev/null || exit 1");
}

// As data: the same through pipes at both ends, as the runner has them, to show what pipes
// alone cost against a file and /dev/null.
double bash_piped_seconds(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target,
                          const std::filesystem::path& file)
{
    return bench::bash_timed_seconds("set -o pipefail; cat " + sh_quote(file.string()) + " | "
                                     + bench::quoted_ssh_line(tools, target, "cat") + " | cat >/dev/null || exit 1");
}

void RemoteBulk(benchmark::State& state)
{
    const auto sshd = bench::start_sshd_or_exit();
    const auto tools = sshd->tools();
    const auto target = sshd->target();
    const std::string payload = random_payload();
    const auto file = sshd->folder() / "payload";
    test::write_file(file, payload);
    // The first login writes the known host; neither side should pay for that.
    bench::run_remote_now(tools, target, "true", std::nullopt, cap_bytes);

    double ours = 0;
    double theirs = 0;
    double piped = 0;
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            ours += our_seconds(tools, target, payload);
            theirs += bash_seconds(tools, target, file);
        } else {
            theirs += bash_seconds(tools, target, file);
            ours += our_seconds(tools, target, payload);
        }
        piped += bash_piped_seconds(tools, target, file);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_bash_ssh"] = ours / theirs;
    state.counters["ms_per_transfer"] = ours / rounds * 1e3;
    state.counters["bash_ms_per_transfer"] = theirs / rounds * 1e3;
    state.counters["bash_piped_ms_per_transfer"] = piped / rounds * 1e3;
    state.counters["MiB_per_s"] = static_cast<double>(payload_bytes) / (1024 * 1024) * rounds / ours;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("RemoteBulk", RemoteBulk)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::remote_bulk
