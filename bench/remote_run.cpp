// The remote runner's cost per command: 200 sequential `run_remote("true")` over ssh to a
// loopback sshd of this machine, against a bash loop running the very ssh command line the
// runner starts, measured in the same run. Both sides pay the same ssh handshake, so the ratio
// shows what the runner adds (starting the child, its pipes and pidfd, the marker line).
// Aim: at most 1.05x. Also reported, as data: the time per call with the runner's connection
// sharing (`control_dir`), where every call after the first rides one master connection.
// Wall-clock timing (the work is in other processes); the rounds alternate which side goes
// first so drift in the machine's load falls on both. KAVRA_BENCH_ROUNDS sets the rounds (1:
// a round is minutes on a busy machine, where one login costs about half a second). A smoke run
// makes 2 calls of each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/remote_peer.hpp"

namespace kavra::bench::remote_run {

const int calls = full_or_smoke(200, 2);

double our_seconds(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target)
{
    const auto start = bench::Clock::now();
    for (int i = 0; i < calls; ++i)
        benchmark::DoNotOptimize(bench::run_remote_now(tools, target, "true", std::nullopt,
                                                       workspace::default_output_cap_bytes));
    return bench::seconds_since(start);
}

double bash_seconds(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target)
{
    // The runner feeds the null device when there is no input; output goes nowhere here.
    const std::string loop = "for ((i = 0; i < " + std::to_string(calls) + "; i++)); do "
        + bench::quoted_ssh_line(tools, target, "true") + " </dev/null >/dev/null || exit 1; done";
    return bench::bash_timed_seconds(loop);
}

// Ends the master connection `control_dir` left behind, so no ssh of ours outlives the run.
void close_master(const workspace::RemoteTools& tools, const workspace::RemoteTarget& target)
{
    auto line = workspace::remote_command(tools, target, "true", false, false);
    // The command line ends in "-T", the host and the command: ask the master to exit instead.
    line.args.resize(line.args.size() - 3);
    std::string command = workspace::sh_quote(line.program);
    for (const auto& arg : line.args)
        command += " " + workspace::sh_quote(arg);
    command += " -O exit " + workspace::sh_quote(target.name) + " 2>/dev/null";
    bench::run_shell(command);
}

void RemoteRun(benchmark::State& state)
{
    const auto sshd = bench::start_sshd_or_exit();
    const auto tools = sshd->tools();
    const auto target = sshd->target();
    // The first login writes the known host; neither side should pay for that.
    bench::run_remote_now(tools, target, "true", std::nullopt, workspace::default_output_cap_bytes);

    double ours = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            ours += our_seconds(tools, target);
            theirs += bash_seconds(tools, target);
        } else {
            theirs += bash_seconds(tools, target);
            ours += our_seconds(tools, target);
        }
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_bash_ssh"] = ours / theirs;
    state.counters["ms_per_call"] = ours / rounds / calls * 1e3;
    state.counters["bash_ms_per_call"] = theirs / rounds / calls * 1e3;

    // Connection sharing, as data: one master, then every call a session on it.
    const auto control = bench::scratch_folder("kavra-bench-ssh-control");
    auto shared = tools;
    shared.control_dir = control.string();
    bench::run_remote_now(shared, target, "true", std::nullopt, workspace::default_output_cap_bytes);
    state.counters["shared_ms_per_call"] = our_seconds(shared, target) / calls * 1e3;
    close_master(shared, target);
    std::error_code ignored;
    std::filesystem::remove_all(control, ignored);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("RemoteRun", RemoteRun)->Iterations(rounds_from_env(1))->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::remote_run
