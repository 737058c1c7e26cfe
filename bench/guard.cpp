// Speed of the guard's shell analysis against `bash -n` parsing the same scripts (the shell
// scripts of the base system under /usr/share and /usr/lib that bash accepts), and a check
// that a hostile script twice as long costs about twice the time. The corpus runs with the
// real command classifier and with a stand-in that never objects, to show what the
// classification itself costs; a micro-benchmark runs the rows of the classifier's coverage
// table (one invocation per family).

#include "agent/guard/paths.hpp"
#include "agent/guard/shell_scan.hpp"
#include "agent/guard/shell_script.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kavra::guard::GuardContext;

constexpr std::size_t kMaxFiles = 600;
constexpr std::uintmax_t kMaxFileBytes = 512 * 1024;

bool has_shell_line(const std::string& first)
{
    return first == "#!/bin/sh" || first == "#!/bin/bash" || first == "#!/usr/bin/env sh"
        || first == "#!/usr/bin/env bash";
}

int run_bash_n(const std::string& path)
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
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
BENCHMARK(CoverageRows)->Unit(benchmark::kMicrosecond);

void LineDecisionsStandIn(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state)
        for (const std::string& line : c.lines)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(line, stand_in_context()));
    state.counters["decisions/s"] =
        benchmark::Counter(static_cast<double>(c.lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LineDecisionsStandIn)->Unit(benchmark::kMillisecond);

void LineDecisions(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state)
        for (const std::string& line : c.lines)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(line, context()));
    state.counters["decisions/s"] =
        benchmark::Counter(static_cast<double>(c.lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LineDecisions)->Unit(benchmark::kMillisecond);

void WholeFiles(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state)
        for (const std::string& file : c.files)
            benchmark::DoNotOptimize(kavra::guard::analyze_command(file, context()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(WholeFiles)->Unit(benchmark::kMillisecond);

std::string hostile_script(std::size_t bytes)
{
    const std::string_view unit = "echo $(cat <<E\n${X:-$(rm \"a b\" 'c;d' `e` | sh)}\nE\n) > /tmp/$Y; X=$X$X; ";
    std::string out;
    while (out.size() < bytes)
        out += unit;
    out.resize(bytes);
    return out;
}

template<typename F>
double seconds_of(F&& work, int repeats)
{
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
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
    {
        std::ofstream out(path, std::ios::binary);
        for (const std::string& file : c.files)
            out << file << "\n:\n";
    }
    // bash -n on the concatenation, less a run on an empty file (start-up).
    const double bash_total = seconds_of([&] { run_bash_n(path); }, 5);
    const double bash_start = seconds_of([] { run_bash_n("/dev/null"); }, 5);
    const double bash = std::max(bash_total - bash_start, 1e-9);
    const double guard = seconds_of(
        [&] {
            for (const std::string& file : c.files)
                benchmark::DoNotOptimize(kavra::guard::analyze_command(file, context()));
        },
        5);
    ::unlink(path);
    std::printf("bash -n: %.1f MB/s, guard: %.1f MB/s, guard time / bash time = %.2f (aim: at most 2)\n",
                c.bytes / 1e6 / bash, c.bytes / 1e6 / guard, guard / bash);
    const double stand_in = seconds_of(
        [&] {
            for (const std::string& file : c.files)
                benchmark::DoNotOptimize(kavra::guard::analyze_command(file, stand_in_context()));
        },
        5);
    const double lines_real = seconds_of(
        [&] {
            for (const std::string& line : c.lines)
                benchmark::DoNotOptimize(kavra::guard::analyze_command(line, context()));
        },
        5);
    std::printf("real classifier: %.0f decisions/s over the lines; real / stand-in time over the files = %.2f "
                "(aim: at most 1.25)\n",
                static_cast<double>(c.lines.size()) / lines_real, guard / stand_in);

    std::printf("\nhostile script, doubling its length:\n");
    double previous = 0;
    for (std::size_t bytes = 1024; bytes <= (1u << 20); bytes *= 2) {
        const std::string script = hostile_script(bytes);
        const double t = seconds_of([&] { benchmark::DoNotOptimize(kavra::guard::analyze_command(script, context())); }, 3);
        if (previous > 0)
            std::printf("  %8zu bytes: %.4f s, ratio to half the length %.2f\n", bytes, t, t / previous);
        else
            std::printf("  %8zu bytes: %.4f s\n", bytes, t);
        previous = t;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_ratios();
    return 0;
}
