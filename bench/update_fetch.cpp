// Update download and install: `update_install` through the real dispatcher, from the call to
// the restart (download of a 100 MB package from the fake site, minisign verification,
// atomic replacement of the program file with its fsync), against `curl -o` plus
// `minisign -V` plus `mv` of the same package in the same run. Aim: at most 1.2x.
// KAVRA_BENCH_ROUNDS sets the rounds (3); the rounds alternate which side goes first. A smoke
// run installs a package of 1 MB, once.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "llm/base64.hpp"
#include "site/pending.hpp"
#include "site/update/install.hpp"
#include "site/update/release.hpp"
#include "support/bench_program.hpp"
#include "support/bench_support.hpp"
#include "support/fake_desktop.hpp"
#include "support/scripted_http_server.hpp"

namespace kavra::bench::update_fetch {

namespace fs = std::filesystem;

// The package is built to this size, and each side's installed program must have it after a round,
// so a short download or a skipped replacement ends the run.
const std::size_t package_bytes = full_or_smoke<std::size_t>(100'000'000, 1'000'000);

// Key pair, signed package, site and desktop are set up once, outside the timing. Each pass of the
// state loop then runs one install per side and adds its seconds to running totals, from which the
// counters are worked out at the end.
void UpdateFetchAndInstall(benchmark::State& state)
{
    const fs::path folder = bench::scratch_folder("kavra-bench-update-fetch");
    const fs::path pkg = folder / "pkg";
    {
        // This machine's program header, then bytes that do not compress away.
        std::string bytes = bench::read_file("/bin/true");
        bytes.resize(package_bytes);
        bench::fill_noise(bytes, 4096);
        // The temporary stream closes at the end of this statement, so the whole package is on
        // file before minisign signs it.
        std::ofstream(pkg, std::ios::binary) << bytes;
    }
    // `-W` makes a key without a password, so nothing waits for input. The trusted comment names
    // the same version as the release description below.
    bench::run_shell("cd '" + folder.string() + "' && minisign -G -W -p k.pub -s k.key >/dev/null && "
                     "minisign -S -s k.key -m pkg -t version:0.2.0 >/dev/null");
    ::setenv("KAVRA_UPDATER_PUBKEY", llm::base64_encode(bench::read_file(folder / "k.pub")).c_str(), 1);
    const std::string signature = llm::base64_encode(bench::read_file(folder / "pkg.minisig"));

    // The handler captures `base` by reference because the address is known only once the server
    // exists. It is filled in before the desktop or curl can ask for anything.
    std::string base;
    test::ScriptedHttpServer site([&](const test::RecordedRequest& request, std::size_t) {
        if (request.target == "/desktop/latest.json") {
            const Json description = {
                {"version", "0.2.0"},
                {"platforms",
                 {{site::update::platform_key(), {{"url", base + "/pkg"}, {"signature", signature}}}}}};
            return test::ScriptedReply::json(200, description.dump());
        }
        // Every target but the description gets the package, so both sides download the same file
        // from the same server.
        test::ScriptedReply reply{.status = 200};
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        reply.file = pkg;
        return reply;
    });
    base = site.base();
    test::FakeDesktop::Options options = test::FakeDesktop::without_reveal();
    options.site = base + "/";
    // An hour is far beyond a normal run, which keeps the updater's own scheduled work out of the
    // measured rounds.
    options.timing.update_first_check = std::chrono::hours(1);
    options.timing.update_idle_pass = std::chrono::hours(1);
    test::FakeDesktop desktop(options);
    const fs::path ours_program = folder / "ours-program";
    std::atomic<int> restarts{0};
    auto& installer = desktop.app().state<site::update::Installer>();
    // Installs replace a scratch file, not the running benchmark, and the restart callback only
    // counts, so the process lives on for the next round.
    installer.set_program(ours_program);
    installer.set_restart([&](const fs::path&) -> Result<void> {
        ++restarts;
        return {};
    });
    if (desktop.reply_of("check_updates", Json::object()) != Json{{"ok", true}, {"value", "0.2.0"}}) {
        std::fprintf(stderr, "the check found no release\n");
        std::exit(1);
    }

    const fs::path theirs_program = folder / "theirs-program";
    // `&&` lets `mv` run only after the signature has verified. `-x` is needed because the
    // signature lies beside `pkg`, not beside `download`.
    const std::string theirs_command = "curl -s -f -o '" + (folder / "download").string() + "' '" + base
                                       + "/pkg' && minisign -V -q -p '" + (folder / "k.pub").string() + "' -m '"
                                       + (folder / "download").string() + "' -x '" + pkg.string()
                                       + ".minisig' && mv '" + (folder / "download").string() + "' '"
                                       + theirs_program.string() + "'";
    double ours = 0;
    double ours_download = 0;  // to the "installing" payload
    double theirs = 0;
    double theirs_synced = 0;  // with the new program's fsync after, as ours does
    int round = 0;
    for (auto _ : state) {
        auto ours_once = [&] {
            // Three bytes stand in for the old program, so the size check cannot pass on the file
            // left by the round before.
            std::ofstream(ours_program) << "old";
            // The same process installs again and again, so the running mark is cleared by hand
            // before each install.
            desktop.app().state<site::Pending>().install_running = false;
            const int before = restarts.load();
            // Payloads of earlier rounds stay in the list; only one beyond this count can mark the
            // end of this round's download.
            const std::size_t payloads_before = desktop.payloads("update").size();
            const auto start = bench::Clock::now();
            (void)desktop.invoke("update_install");
            bool downloaded = false;
            desktop.pump_until([&] {
                if (!downloaded) {
                    auto payloads = desktop.payloads("update");
                    if (payloads.size() > payloads_before && payloads.back().value("state", "") == "installing") {
                        downloaded = true;
                        ours_download += bench::seconds_since(start);
                    }
                }
                return restarts.load() > before;
            });
            ours += bench::seconds_since(start);
            // The end of pumping is not taken as success: the restart count must have risen and
            // the new file must have its full size.
            if (restarts.load() == before || fs::file_size(ours_program) != package_bytes) {
                std::fprintf(stderr, "the install did not finish: %s\n", Json(desktop.payloads("update")).dump().c_str());
                std::exit(1);
            }
        };
        auto theirs_once = [&] {
            std::ofstream(theirs_program) << "old";
            const double took = bench::seconds_of([&] { bench::run_shell(theirs_command); }, 1);
            theirs += took;
            // The sync counts only towards the second total: a 200 ms install with a 50 ms sync
            // adds 200 ms to `theirs` and 250 ms here.
            theirs_synced += took + bench::seconds_of([&] { bench::run_shell("sync '" + theirs_program.string() + "'"); }, 1);
            if (fs::file_size(theirs_program) != package_bytes) {
                std::fprintf(stderr, "curl, minisign and mv did not finish\n");
                std::exit(1);
            }
        };
        bench::alternate(round, ours_once, theirs_once);
    }
    const double rounds = static_cast<double>(state.iterations());
    // Ratios compare sums over all rounds, not averaged per-round ratios: 0.96 s against 0.80 s
    // over three rounds gives 1.2, and `ms_ours` is 320.
    state.counters["ratio_vs_curl_minisign_mv"] = ours / theirs;
    state.counters["ms_ours"] = ours / rounds * 1e3;
    state.counters["ms_theirs"] = theirs / rounds * 1e3;
    state.counters["ms_ours_download"] = ours_download / rounds * 1e3;
    state.counters["ratio_vs_synced"] = ours / theirs_synced;
    fs::remove_all(folder);
}

int run(int argc, char** argv)
{
    // A fixed iteration count stops the library from choosing its own, so one iteration is one
    // round.
    benchmark::RegisterBenchmark("UpdateFetchAndInstall", UpdateFetchAndInstall)
        ->Iterations(rounds_from_env())->Unit(benchmark::kMillisecond);
    return run_benchmarks(argc, argv);
}

const BenchmarkEntry entry(__FILE__, run);

}  // namespace kavra::bench::update_fetch
