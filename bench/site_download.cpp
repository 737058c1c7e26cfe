// Site downloads: `save_file` of a 1 GiB file through the real dispatcher (the dialog answered
// by the fake at once, the body streamed to a temporary file beside the target and renamed),
// against `curl -o` of the same file from the same fake site in the same run. Aim: at most
// 1.2x, with the process's peak resident memory under 64 MB while `save_file` runs.
// KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds alternate which side goes first. A smoke
// run saves 1 MiB, once.
//
// `save_file` makes the file durable before it takes the name (fsync, as every atomic write
// here does) and `curl -o` does not: the second figure, ratio_vs_curl_synced, counts curl with
// a `sync` of its file after it.
//
// The fake site serves the file from disk piece by piece on a thread of this process, for
// both sides alike; the file is sparse, so the disk is never what is measured.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::bench::site_download {

namespace fs = std::filesystem;

const std::uint64_t file_bytes = full_or_smoke(std::uint64_t(1) << 30, std::uint64_t(1) << 20);

// The process's peak resident memory, in bytes (VmHWM).
std::uint64_t download_peak_resident()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Starts the peak again from the memory in use now.
void download_reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::uint64_t size_of(const fs::path& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

struct Saved {
    double seconds = 0;
    std::uint64_t peak = 0;
};

// One `save_file` into `target`, timed from the call to its reply.
Saved save_once(test::FakeDesktop& desktop, const fs::path& target, int number)
{
    const std::string reply = "saved-" + std::to_string(number);
    desktop.dialogs->answer({target});
    download_reset_peak();
    const auto start = bench::Clock::now();
    auto call = desktop.start("save_file", Json{{"url", "/api/files/big.bin"},
                                                {"name", "big.bin"},
                                                {"reply", test::FakeDesktop::channel(reply)}});
    while (!desktop.wait_channel(reply)) {
    }
    Saved saved{bench::seconds_since(start), download_peak_resident()};
    const std::string expected = Json{{"ok", true}, {"value", target.string()}}.dump();
    if (desktop.channel_texts(reply).front() != expected || size_of(target) != file_bytes) {
        std::fprintf(stderr, "save_file answered %s\n", desktop.channel_texts(reply).front().c_str());
        std::exit(1);
    }
    (void)desktop.wait(call);
    fs::remove(target);
    return saved;
}

struct Fetched {
    double seconds = 0;
    double synced_seconds = 0;  // with the file's fsync after
};

Fetched curl_once(const std::string& url, const fs::path& target)
{
    const std::string command = "curl -s -f -o '" + target.string() + "' '" + url + "' || exit 1";
    Fetched fetched;
    fetched.seconds = bench::seconds_of([&] { bench::run_shell(command); }, 1);
    if (size_of(target) != file_bytes) {
        std::fprintf(stderr, "curl saved %llu bytes\n", static_cast<unsigned long long>(size_of(target)));
        std::exit(1);
    }
    const std::string sync = "sync '" + target.string() + "'";
    fetched.synced_seconds = fetched.seconds + bench::seconds_of([&] { bench::run_shell(sync); }, 1);
    fs::remove(target);
    return fetched;
}

void SiteDownloadSaveFile(benchmark::State& state)
{
    const fs::path folder = bench::scratch_folder("kavra-bench-site-download");
    const fs::path source = folder / "source.bin";
    {
        std::ofstream touch(source, std::ios::binary);
    }
    fs::resize_file(source, file_bytes);
    test::ScriptedHttpServer site([&](const test::RecordedRequest& request, std::size_t) {
        if (request.target != "/api/files/big.bin")
            return test::ScriptedReply::json(404, R"({"error":"нет"})");
        test::ScriptedReply reply{.status = 200};
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        reply.file = source;
        return reply;
    });
    test::FakeDesktop::Options options = test::FakeDesktop::without_reveal();
    options.site = site.base() + "/";
    test::FakeDesktop desktop(options);

    double ours = 0;
    double theirs = 0;
    double theirs_synced = 0;
    std::uint64_t peak = 0;
    int round = 0;
    for (auto _ : state) {
        auto ours_once = [&] {
            Saved saved = save_once(desktop, folder / "ours.bin", round);
            ours += saved.seconds;
            peak = std::max(peak, saved.peak);
        };
        auto theirs_once = [&] {
            Fetched fetched = curl_once(site.base() + "/api/files/big.bin", folder / "theirs.bin");
            theirs += fetched.seconds;
            theirs_synced += fetched.synced_seconds;
        };
        bench::alternate(round, ours_once, theirs_once);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_curl"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_curl"] = theirs / rounds * 1e3;
    state.counters["ratio_vs_curl_synced"] = ours / theirs_synced;
    state.counters["ms_curl_synced"] = theirs_synced / rounds * 1e3;
    state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
    fs::remove_all(folder);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("SiteDownloadSaveFile", SiteDownloadSaveFile)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::site_download
