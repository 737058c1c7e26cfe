// The remote runner's cost per command: 200 sequential `run_remote("true")` over ssh to a
// loopback sshd of this machine, against a bash loop running the very ssh command line the
// runner starts, measured in the same run. Both sides pay the same ssh handshake, so the ratio
// shows what the runner adds (starting the child, its pipes and pidfd, the marker line).
// Aim: at most 1.05x. Also reported: the runner as the program sets it up, sharing one master
// connection per target through a control folder (`shared_ratio_vs_bash_ssh`, against the same
// bash loop logging in per call), where every call after the first rides the master.
// Wall-clock timing (the work is in other processes); the rounds alternate which side goes
// first so drift in the machine's load falls on both. KAVRA_BENCH_ROUNDS sets the rounds (1:
// a round is minutes on a busy machine, where one login costs about half a second). A smoke run
// makes 2 calls of each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/remote_peer.hpp"
#include "workspace/remote/ssh_control.hpp"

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

    // Connection sharing as the program has it: one master, then every call a session on it.
    const auto base = bench::scratch_folder("kavra-bench-ssh");
    const std::vector<std::filesystem::path> bases{base};
    auto shared = tools;
    if (auto control = workspace::make_ssh_control_dir(bases))
        shared.control_dir = control->string();
    bench::run_remote_now(shared, target, "true", std::nullopt, workspace::default_output_cap_bytes);
    const double shared_seconds = our_seconds(shared, target);
    state.counters["shared_ms_per_call"] = shared_seconds / calls * 1e3;
    state.counters["shared_ratio_vs_bash_ssh"] = shared_seconds / (theirs / rounds);
    if (shared.control_dir)
        workspace::close_ssh_control_dir(shared.ssh, *shared.control_dir);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("RemoteRun", RemoteRun)->Iterations(rounds_from_env(1))->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::remote_run
