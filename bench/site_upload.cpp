// Site uploads: `upload_files` of a 1 GiB file through the real dispatcher (the multipart POST
// streamed from disk), against `curl -F file=@…` of the same file to the same fake site in the
// same run, with the same cookie and no "Expect: 100-continue" on either side. Aim: at most
// 1.2x. KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds alternate which side goes first. A
// smoke run uploads 1 MiB, once.
//
// The fake site, on a thread of this process, only counts the bodies; the file is sparse, so
// the disk is never what is measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/credentials.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::bench::site_upload {

namespace fs = std::filesystem;

const std::uint64_t file_bytes = full_or_smoke(std::uint64_t(1) << 30, std::uint64_t(1) << 20);
const std::string upload_token(24, 't');

// The body of the last upload the site counted; 0 when there was none.
std::uint64_t last_body(test::ScriptedHttpServer& site)
{
    auto requests = site.requests();
    return requests.empty() ? 0 : requests.back().body_length;
}

double ours_once(test::FakeDesktop& desktop, test::ScriptedHttpServer& site, const fs::path& source)
{
    const auto start = bench::Clock::now();
    auto call = desktop.start("upload_files", Json{{"paths", {source.string()}}});
    while (!desktop.pump_until([&] { return call->answered(); })) {
    }
    auto answer = call->answer();
    const double seconds = bench::seconds_since(start);
    if (!answer.text || *answer.text != R"([{"id":"f1"}])" || last_body(site) < file_bytes) {
        std::fprintf(stderr, "upload_files answered %s\n", answer.text ? answer.text->c_str()
                                                                     : answer.error.value_or("nothing").c_str());
        std::exit(1);
    }
    return seconds;
}

double theirs_once(test::ScriptedHttpServer& site, const fs::path& source)
{
    const std::string command = "curl -s -f -o /dev/null -H 'Expect:' -H 'Accept: application/json' -H 'Cookie: oxq_session="
        + upload_token + "' -F 'file=@" + source.string() + ";type=application/octet-stream' '" + site.base()
        + "/api/files' || exit 1";
    const double seconds = bench::seconds_of([&] { bench::run_shell(command); }, 1);
    if (last_body(site) < file_bytes) {
        std::fprintf(stderr, "the site counted %llu bytes from curl\n", static_cast<unsigned long long>(last_body(site)));
        std::exit(1);
    }
    return seconds;
}

void SiteUploadFiles(benchmark::State& state)
{
    const fs::path folder = bench::scratch_folder("kavra-bench-site-upload");
    const fs::path source = folder / "big.bin";
    {
        std::ofstream touch(source, std::ios::binary);
    }
    fs::resize_file(source, file_bytes);
    test::ScriptedHttpServer site([](const test::RecordedRequest& request, std::size_t) {
        if (request.target != "/api/files")
            return test::ScriptedReply::json(404, R"({"error":"нет"})");
        return test::ScriptedReply::json(200, R"({"id":"f1"})");
    });
    site.count_bodies("/api/files");
    test::FakeDesktop::Options options = test::FakeDesktop::without_reveal();
    options.site = site.base() + "/";
    options.before_start = [](const fs::path& home) {
        Credentials credentials(home / ".credentials.json");
        if (!credentials.set_login(KavraLogin{.token = upload_token, .user = Json{{"name", "Аня"}}}))
            std::abort();
    };
    test::FakeDesktop desktop(options);

    double ours = 0;
    double theirs = 0;
    int round = 0;
    for (auto _ : state) {
        bench::alternate(
            round, [&] { ours += ours_once(desktop, site, source); },
            [&] { theirs += theirs_once(site, source); });
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["ratio_vs_curl"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_curl"] = theirs / rounds * 1e3;
    fs::remove_all(folder);
}

int run(int argc, char** argv)
{
    benchmark::RegisterBenchmark("SiteUploadFiles", SiteUploadFiles)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::site_upload
