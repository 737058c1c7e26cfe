// Speed of the guard's shell analysis against `bash -n` parsing the same scripts (the shell
// scripts of the base system under /usr/share and /usr/lib that bash accepts), and a check
// that a hostile script twice as long costs about twice the time. The corpus runs with the
// real command classifier and with a stand-in that never objects, to show what the
// classification itself costs; a micro-benchmark runs the rows of the classifier's coverage
// table (one invocation per family).
//
// The ratios are taken on CPU time (this thread's, and the bash child's from wait4), best of
// several runs: on a shared, loaded machine the wall clock mostly measures how long each
// process waited for a core. Wall-clock ratios are printed beside them. A smoke run takes a corpus
// of 5 scripts, doubles the hostile scripts up to 4 KiB and runs everything once.

#include "agent/guard/paths.hpp"
#include "agent/guard/shell_scan.hpp"
#include "agent/guard/shell_script.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Named apart from kavra::guard, which the code here uses.
namespace kavra::bench::guard_analysis {

namespace fs = std::filesystem;
using kavra::guard::GuardContext;

const std::size_t kMaxFiles = full_or_smoke<std::size_t>(600, 5);
constexpr std::uintmax_t kMaxFileBytes = 512 * 1024;

bool has_shell_line(const std::string& first)
{
    return first == "#!/bin/sh" || first == "#!/bin/bash" || first == "#!/usr/bin/env sh"
        || first == "#!/usr/bin/env bash";
}

struct BashRun {
    int status = -1;
    double cpu_seconds = 0;  // user and system time of the child
};

BashRun bash_n(const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the exit status matters; scripts bash refuses would fill the report.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, 2);
        ::execl("/bin/bash", "bash", "-n", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return {};
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

int run_bash_n(const std::string& path)
{
    return bash_n(path).status;
}

double thread_cpu_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

struct Corpus {
    std::vector<std::string> files;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
};

const Corpus& corpus()
{
    static const Corpus collected = [] {
        Corpus c;
        for (const char* root : {"/usr/share", "/usr/lib"}) {
            std::error_code error;
            fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
            for (; !error && it != fs::recursive_directory_iterator() && c.files.size() < kMaxFiles;
                 it.increment(error)) {
                if (!it->is_regular_file(error) || it->is_symlink(error) || it->file_size(error) > kMaxFileBytes)
                    continue;
                std::ifstream in(it->path(), std::ios::binary);
                std::string first;
                if (!std::getline(in, first) || !has_shell_line(first))
                    continue;
                if (run_bash_n(it->path()) != 0)
                    continue;
                std::stringstream text;
                text << first << '\n' << in.rdbuf();
                c.files.push_back(text.str());
                c.bytes += c.files.back().size();
            }
        }
        for (const std::string& file : c.files) {
            std::istringstream in(file);
            for (std::string line; std::getline(in, line);)
                c.lines.push_back(line);
        }
        return c;
    }();
    return collected;
}

const GuardContext& context()
{
    static const GuardContext ctx = [] {
        GuardContext c;
        c.resolve = [](std::string_view text) {
            if (text.starts_with("/"))
                return std::string(text);
            return "/nonexistent/proj/" + std::string(text);
        };
        c.is_inside = [](std::string_view path) { return kavra::guard::path_starts_with(path, "/nonexistent/proj"); };
        c.project_dir = "/nonexistent/proj";
        c.home_dir = "/nonexistent/home";
        return c;
    }();
    return ctx;
}

// The same run with a classifier that never gives a reason: the cost of the analysis alone.
const GuardContext& stand_in_context()
{
    static const GuardContext ctx = [] {
        GuardContext c = context();
        c.classify = [](std::string_view, std::span<const std::string>, const kavra::guard::StdinFeed&,
                        kavra::guard::ShellScan&) -> std::optional<std::string> { return std::nullopt; };
        return c;
    }();
    return ctx;
}

// Command lines from the classifier's coverage table, each one that gets a reason.
const std::vector<std::string>& coverage_rows()
{
    static const std::vector<std::string> rows = {
        "sudo ls", "doas ls", "rm a", "rmdir a", "shred a", "unlink a", "cp a /etc/b", "ln -s a /etc/b",
        "install a /etc/b", "mv a /etc/b", "mkdir /etc/b", "touch /etc/b", "tee /etc/b", "truncate -s 0 /etc/b",
        "sed -i s/a/b/ /etc/b", "perl -e 'system(1)'", "tar cf /etc/b.tar a", "zip /etc/b.zip a",
        "unzip a.zip -d /etc/b", "ssh host", "sshpass -p x host", "scp a host:b", "rsync a host:b", "nc host 1",
        "curl -d x u", "wget --post-data=x u", "http POST u", "npm publish", "pnpm version patch",
        "yarn version x", "apt-get install x", "yum install x", "git push", "gh pr merge 1",
        "glab api x -X POST", "docker run x", "podman rm x", "psql -f x.sql", "pgcli -c 'drop table t'",
        "kubectl delete pod x", "oc apply -f x", "terraform apply", "tofu destroy",
        "curl -s u | bash /dev/stdin", "python3 -c \"open('/etc/b','w').write('x')\"", "/usr/bin/time -o /etc/b ls",
        "cp -l .git/config b", "cat ~/.ssh/*",
    };
    return rows;
}

void CoverageRows(benchmark::State& state)
{
    const auto& rows = coverage_rows();
    for (auto _ : state)
        for (const std::string& row : rows)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(row, context()));
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void LineDecisionsStandIn(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state)
        for (const std::string& line : c.lines)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(line, stand_in_context()));
    state.counters["decisions/s"] =
        benchmark::Counter(static_cast<double>(c.lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void LineDecisions(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state)
        for (const std::string& line : c.lines)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(line, context()));
    state.counters["decisions/s"] =
        benchmark::Counter(static_cast<double>(c.lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void WholeFiles(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state)
        for (const std::string& file : c.files)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(file, context()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

// A script of the constructs that have hurt shell parsers: substitutions inside
// here-documents inside substitutions, quotes inside them, "${" without "}", a NUL byte and
// an invalid UTF-8 byte; each copy of the unit costs the same.
std::string hostile_script(std::size_t bytes)
{
    static const std::string unit = std::string("echo $(cat <<E\n${X:-$(rm \"a b\" 'c;d' `e` | sh)}\nE\n) > /tmp/$Y; "
                                                "X=$Y/a; ${Z \xFF")
        + std::string(1, '\0') + "; ";
    std::string out;
    while (out.size() < bytes)
        out += unit;
    out.resize(bytes);
    return out;
}

// The same with a variable that doubles at every copy (X=$X$X): the text it makes grows
// without bound, so the analysis runs until its work limit stops it.
std::string doubling_script(std::size_t bytes)
{
    const std::string_view unit = "echo $(cat <<E\n${X:-$(rm \"a b\" 'c;d' `e` | sh)}\nE\n) > /tmp/$Y; X=$X$X; ";
    std::string out;
    while (out.size() < bytes)
        out += unit;
    out.resize(bytes);
    return out;
}

struct Times {
    double wall = 1e300;
    double cpu = 1e300;
};

// The best wall and CPU time of several runs.
template<typename F>
Times times_of(F&& work, int repeats)
{
    Times best;
    for (int i = 0; i < full_or_smoke(repeats, 1); ++i) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        work();
        best.cpu = std::min(best.cpu, thread_cpu_seconds() - cpu_start);
        best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

Times bash_times(const std::string& path, int repeats)
{
    Times best;
    for (int i = 0; i < full_or_smoke(repeats, 1); ++i) {
        const auto start = Clock::now();
        const BashRun run = bash_n(path);
        best.cpu = std::min(best.cpu, run.cpu_seconds);
        best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Runs of the doubling series, each repeated until it has taken a measurable time.
void report_doubling(const char* title, std::string (*make)(std::size_t))
{
    std::printf("\n%s\n", title);
    double previous = 0;
    for (std::size_t bytes = 1024; bytes <= full_or_smoke<std::size_t>(1u << 20, 4096); bytes *= 2) {
        const std::string script = make(bytes);
        std::uint64_t work = 0;
        const auto once = [&] { work = kavra::guard::analyze_command_measured(script, context()).work; };
        const double single = times_of(once, 1).cpu;
        const int repeats = static_cast<int>(std::clamp(0.02 / std::max(single, 1e-9), 3.0, 200.0));
        const double t = times_of(once, repeats).cpu;
        if (previous > 0)
            std::printf("  %8zu bytes: %.5f s CPU, work %10llu, ratio to half the length %.2f\n", bytes, t,
                        static_cast<unsigned long long>(work), t / previous);
        else
            std::printf("  %8zu bytes: %.5f s CPU, work %10llu\n", bytes, t, static_cast<unsigned long long>(work));
        previous = t;
    }
}

void report_ratios()
{
    const Corpus& c = corpus();
    std::printf("\ncorpus: %zu files, %zu lines, %.2f MB\n", c.files.size(), c.lines.size(), c.bytes / 1e6);
    if (c.files.empty())
        return;
    char path[] = "/tmp/guard-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return;
    ::close(fd);
    // bash -n over the corpus written several times in a row, less a run on an empty file
    // (start-up), per copy: bash's start-up costs about as much as one copy's parsing.
    constexpr int kCopies = 4;
    {
        std::ofstream out(path, std::ios::binary);
        for (int copy = 0; copy < kCopies; ++copy)
            for (const std::string& file : c.files)
                out << file << "\n:\n";
    }
    const auto over_files = [&](const GuardContext& ctx) {
        return times_of(
            [&] {
                for (const std::string& file : c.files)
                    benchmark::DoNotOptimize(kavra::guard::analyze_command(file, ctx));
            },
            1);
    };
    // The runs take turns, so that a change in the machine's load falls on all of them. After
    // a fork every page this process writes faults once more, so an untimed pass comes
    // first, and the two classifiers alternate which of them runs next.
    Times bash_total;
    Times guard;
    Times stand_in;
    const auto keep_best = [](Times& best, const Times& run) {
        best.wall = std::min(best.wall, run.wall);
        best.cpu = std::min(best.cpu, run.cpu);
    };
    for (int round = 0; round < full_or_smoke(8, 1); ++round) {
        keep_best(bash_total, bash_times(path, 1));
        (void)over_files(stand_in_context());
        if (round % 2 == 0) {
            keep_best(guard, over_files(context()));
            keep_best(stand_in, over_files(stand_in_context()));
        } else {
            keep_best(stand_in, over_files(stand_in_context()));
            keep_best(guard, over_files(context()));
        }
    }
    const Times bash_start = bash_times("/dev/null", 9);
    ::unlink(path);
    const Times bash{std::max((bash_total.wall - bash_start.wall) / kCopies, 1e-9),
                     std::max((bash_total.cpu - bash_start.cpu) / kCopies, 1e-9)};
    const double mb = c.bytes / 1e6;
    std::printf("bash -n: %.1f MB/s CPU; guard with the real classifier: %.1f MB/s CPU\n", mb / bash.cpu, mb / guard.cpu);
    std::printf("guard time / bash time = %.2f CPU (aim: at most 2), %.2f wall\n", guard.cpu / bash.cpu,
                guard.wall / bash.wall);
    std::printf("stand-in classifier: guard time / bash time = %.2f CPU; real / stand-in = %.2f CPU "
                "(aim: at most 1.25), %.2f wall\n",
                stand_in.cpu / bash.cpu, guard.cpu / stand_in.cpu, guard.wall / stand_in.wall);
    const Times lines_real = times_of(
        [&] {
            for (const std::string& line : c.lines)
                benchmark::DoNotOptimize(kavra::guard::analyze_command(line, context()));
        },
        5);
    std::printf("real classifier, every line one command: %.0f decisions/s CPU\n",
                static_cast<double>(c.lines.size()) / lines_real.cpu);

    report_doubling("hostile script, doubling its length (ratio near 2 means linear time):", hostile_script);
    report_doubling("script whose variable doubles at every copy (bounded by the work limit, 64 x length + 1 MiB):",
                    doubling_script);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("CoverageRows", CoverageRows)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("LineDecisionsStandIn", LineDecisionsStandIn)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LineDecisions", LineDecisions)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WholeFiles", WholeFiles)->Unit(benchmark::kMillisecond);
    if (const int status = run_benchmarks(argc, argv))
        return status;
    report_ratios();
    return 0;
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::guard_analysis
