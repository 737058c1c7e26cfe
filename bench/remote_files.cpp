// The remote file operations on bulk data: RemoteFiles writes a 20 MiB file to a loopback sshd
// of this machine and reads it back, against OpenSSH's scp copying the same file up and down
// with the same client configuration (-F), measured in the same run. Both sides pay the logins;
// the ratio shows what the staged write (temporary file, size check, move) and the runner's
// pipes add to moving the bytes. Aim: at most 1.5x. Also reported: the same operations as the
// program runs them, over one shared master connection (`shared_ratio_vs_scp`). Wall-clock timing (the work is in other
// processes); the rounds alternate which side goes first. KAVRA_BENCH_ROUNDS sets the rounds. A
// smoke run moves 64 KiB, once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/remote_peer.hpp"
#include "support/temp_dir.hpp"
#include "workspace/remote/remote_files.hpp"
#include "workspace/remote/ssh_control.hpp"

namespace kavra::bench::remote_files {

namespace fs = std::filesystem;

const std::size_t file_bytes = full_or_smoke(std::size_t{20} * 1024 * 1024, std::size_t{64} * 1024);

// Drives one awaitable of the file operations to its end on a fresh io_context of this thread.
template<typename T>
T finish_now(boost::asio::awaitable<T> op)
{
    boost::asio::io_context io;
    std::optional<T> done;
    auto boxed = [&]() -> boost::asio::awaitable<void> { done.emplace(co_await std::move(op)); };
    boost::asio::co_spawn(io, boxed(), [](std::exception_ptr failure) {
        if (failure)
            std::rethrow_exception(failure);
    });
    io.run();
    return std::move(*done);
}

double our_seconds(const workspace::RemoteFiles& files, const fs::path& remote, const std::string& bytes)
{
    const auto start = bench::Clock::now();
    auto written = finish_now(files.write(remote, bytes));
    auto read = finish_now(files.read(remote));
    const double seconds = bench::seconds_since(start);
    if (!written || !read || read->size() != bytes.size()) {
        std::fprintf(stderr, "RemoteFiles failed: %s\n",
                     !written ? written.error().message.c_str() : (!read ? read.error().message.c_str() : "size"));
        std::exit(1);
    }
    return seconds;
}

double scp_seconds(const test::TestSshd& sshd, const fs::path& local, const fs::path& remote, const fs::path& back)
{
    // -O: the classic scp protocol over an exec channel, as the test sshd has no sftp subsystem.
    const std::string common = "scp -q -O -o BatchMode=yes -F " + sh_quote(sshd.client_config().string())
        + " -P " + std::to_string(sshd.port()) + " ";
    const std::string far = sh_quote(sshd.user() + "@127.0.0.1:" + remote.string());
    return bench::bash_timed_seconds(common + sh_quote(local.string()) + " " + far + " || exit 1; " + common
                                     + far + " " + sh_quote(back.string()) + " || exit 1");
}

void RemoteFilesBulk(benchmark::State& state)
{
    const auto sshd = bench::start_sshd_or_exit();
    test::TempDir dir;
    std::string bytes(file_bytes, '\0');
    std::mt19937 random(20);
    for (char& c : bytes)
        c = static_cast<char>(random());
    test::write_file(dir / "local.bin", bytes);

    auto runner = std::make_shared<workspace::ToolsRemoteRunner>(sshd->tools());
    const workspace::RemoteFiles files(runner, sshd->target(), dir.path().string(), dir.path().string());
    // The first login writes the known host; neither side should pay for that.
    bench::run_remote_now(sshd->tools(), sshd->target(), "true", std::nullopt, workspace::default_output_cap_bytes);

    // The program's set-up: the calls to one target share a master connection.
    const std::vector<fs::path> bases{dir.path()};
    auto shared_tools = sshd->tools();
    if (auto control = workspace::make_ssh_control_dir(bases))
        shared_tools.control_dir = control->string();
    const workspace::RemoteFiles shared_files(std::make_shared<workspace::ToolsRemoteRunner>(shared_tools),
                                              sshd->target(), dir.path().string(), dir.path().string());

    double ours = 0;
    double shared = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            ours += our_seconds(files, dir / "ours.bin", bytes);
            shared += our_seconds(shared_files, dir / "shared.bin", bytes);
            theirs += scp_seconds(*sshd, dir / "local.bin", dir / "theirs.bin", dir / "back.bin");
        } else {
            theirs += scp_seconds(*sshd, dir / "local.bin", dir / "theirs.bin", dir / "back.bin");
            shared += our_seconds(shared_files, dir / "shared.bin", bytes);
            ours += our_seconds(files, dir / "ours.bin", bytes);
        }
    }
    if (shared_tools.control_dir)
        workspace::close_ssh_control_dir(shared_tools.ssh, *shared_tools.control_dir);
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_scp"] = ours / theirs;
    state.counters["shared_ratio_vs_scp"] = shared / theirs;
    state.counters["ms_write_read"] = ours / rounds * 1e3;
    state.counters["shared_ms_write_read"] = shared / rounds * 1e3;
    state.counters["scp_ms_up_down"] = theirs / rounds * 1e3;
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("RemoteFilesBulk", RemoteFilesBulk)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::remote_files
